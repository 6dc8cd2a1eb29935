/*
 * Derives the whole choice from which streams are files or pipes.
 */
#include "core/app/consolechoice.h"

namespace {
bool redirected(ConsoleStream stream)
{
    return stream == ConsoleStream::Disk || stream == ConsoleStream::Pipe;
}
}

ConsoleChoice chooseConsole(ConsoleStream input, ConsoleStream output, ConsoleStream error)
{
    ConsoleChoice choice;
    choice.output = !redirected(output);
    choice.error = !redirected(error);
    choice.attach = choice.output || choice.error;
    // With output piped, error absent and input a disk file, attach is true but input stays false.
    choice.input = choice.attach && !redirected(input);
    return choice;
}
