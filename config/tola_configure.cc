// tola_configure [-p]: the configuration dialogue.
#include "px_mconf.h"

int main(int argc, char **argv) { return px_mconf_main(argc, argv); }
