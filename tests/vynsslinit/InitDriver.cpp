// VYNSSLINIT_Init once, as a program of its own: a simulated user database has to be preloaded
// when a program starts, and the tool itself insists on an account that the library's own
// look-up then finds. Exit status 0 when Init succeeded; the library's line is all it writes.
#include "vynsslinit/vynsslinit.h"

int main() {
    const int result = VYNSSLINIT_Init();
    VYNSSLINIT_Uninit();
    return result == 1 ? 0 : 1;
}
