# One place for the warning set every target of the project is built with.
function(qor_set_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wconversion -Wshadow
        $<$<BOOL:${QOR_WERROR}>:-Werror>)
endfunction()
