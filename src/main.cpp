/*
 *  main: an empty entry point, exported beside the library's routines.  It
 *  does nothing and returns 0.  It lives in a file of its own so that test
 *  programs, which bring their own main, can link the library's other
 *  sources directly.
 */

#include "dravik.h"

int main(void)
{
    return 0;
}
