/*
 * Hands the arguments unchanged to clientMain and returns its exit status.
 */
#include "app/ClientMain.h"

int main(int argc, char** argv) {
    return qb::clientMain(argc, argv);
}
