#include <cstdio>

#include "ctl/CtlMain.h"

// korvanctl: the operator's command-line client of the daemon's console port.
int main(int argc, char** argv) {
    return ctl::CtlMain::run(argc, argv, stdout, stderr);
}
