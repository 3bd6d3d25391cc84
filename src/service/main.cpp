// kovaziruzo4: the mail service of KOVA Zozadu.
#include "service/ProgramEntry.h"

int main(int argc, char** argv) { return RunProgram(argc, argv); }
