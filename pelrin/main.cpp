// Entry of pelrin. The status is returned from main, never through exit(), so that static
// objects are destroyed in the order of normal program end.
#include "pelrin/Run.h"

int main() {
    return vyn::pelrin::runGuarded();
}
