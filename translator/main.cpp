/*
 * Prints that the service is not assembled yet and exits with status 1.
 */
#include <cstdio>

int main() {
    std::fputs("veldrune-translator: the service is not assembled yet\n", stderr);
    return 1;
}
