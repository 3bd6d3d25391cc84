/*
 * Hands the program's arguments, without the program name, to RunSenderProgram.
 */
#include <string>
#include <vector>

#include "sender/SenderProgram.h"

int main(int argc, char** argv) {
    return RunSenderProgram(std::vector<std::string>(argv + 1, argv + argc));
}
