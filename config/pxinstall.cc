// pxinstall: installs the distribution archive (run as root).
#include "px_minst.h"

int main(int argc, char **argv) { return px_minst_main(argc, argv); }
