/*
 * Passes the command line to SongMapHelper::main, which ends the process itself.
 */
#include "SongMap.h"

int main(int argc, char** argv) { songmap::SongMapHelper::main(argc, argv); }
