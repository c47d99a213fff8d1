// A stand-in for yt-dlp and FFmpeg in the install tests, an executable of the platform the tests
// run on: it prints a line, an error line on stderr, leaves a mark file and ends with an exit
// code, all as the test wrote them into a copy of this program (see stand_in_program() in the
// test support). C stdio only, so that a copy runs from any folder without the C++ runtime.
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The tests find the marker in the program's bytes and write after its colon, over the zeros:
// "<exit code>\n<mark path>\n<error line>\n<line>\n". volatile: read at run time, as written.
volatile char BLOCK[4096] = "ZORVELL-STAND-IN-BLOCK:";

namespace {

// The next field of the block, cut at its end of line; null when there is none.
char *next_field(char *&text)
{
    char *end = std::strchr(text, '\n');
    if (!end)
        return nullptr;
    *end = 0;
    char *field = text;
    text = end + 1;
    return field;
}

} // namespace

int main()
{
    static char text[sizeof BLOCK];
    for (size_t i = 0; i < sizeof text; ++i)
        text[i] = BLOCK[i];
    text[sizeof text - 1] = 0;
    char *rest = std::strchr(text, ':') + 1;
    const char *exit_code = next_field(rest);
    const char *mark = next_field(rest);
    const char *error_line = next_field(rest);
    const char *line = next_field(rest);
    if (!exit_code || !mark || !error_line || !line) {
        std::fputs("stand-in: no answer was written into this copy\n", stderr);
        return 99;
    }
    if (*mark) {
        if (std::FILE *file = std::fopen(mark, "a"))
            std::fclose(file);
    }
    if (*error_line)
        std::fprintf(stderr, "%s\n", error_line);
    if (*line)
        std::printf("%s\n", line);
    return std::atoi(exit_code);
}
