// Writes and deletes files in an NTFS image for the window tests, without
// mounting it: make_ntfs_fixture IMAGE (+/PATH=SOURCE | -/PATH | d/PATH)...
// "+" copies the file SOURCE to PATH, "-" deletes PATH, "d" makes the folder
// PATH; in the given order.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/ntfs_edit_support.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IMAGE (+/PATH=SOURCE | -/PATH | d/PATH)...\n", argv[0]);
        return 2;
    }
    rvtest::NtfsEditor editor(argv[1]);
    if (!editor.ok()) {
        std::fprintf(stderr, "%s: cannot open the NTFS image %s\n", argv[0], argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; i++) {
        const std::string op = argv[i];
        bool done = false;
        if (op.size() > 1 && op[0] == '+' && op.find('=') != std::string::npos) {
            const size_t eq = op.find('=');
            std::ifstream in(op.substr(eq + 1), std::ios::binary);
            if (in) {
                const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                done = editor.WriteFile(op.substr(1, eq - 1), bytes) >= 0;
            }
        } else if (op.size() > 1 && op[0] == '-') {
            done = editor.Delete(op.substr(1));
        } else if (op.size() > 1 && op[0] == 'd') {
            done = editor.MakeFolder(op.substr(1)) >= 0;
        }
        if (!done) {
            std::fprintf(stderr, "%s: %s failed\n", argv[0], op.c_str());
            return 1;
        }
    }
    return 0;
}
