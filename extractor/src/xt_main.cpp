// Entry of the extractor service p_qrnxt. The extraction loop and the service are not in this
// build yet: the program checks its command line, answers help, and says so for the rest.
#include <strings.h>

#include <cstdio>
#include <initializer_list>

namespace {

void usage() { std::printf("usage: %s [install|remove|help|run|service] [<agent name>]\n", "qrnxt"); }

bool known(const char* word) {
    for (const char* w : {"install", "remove", "run", "service"}) {
        if (::strcasecmp(word, w) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 1;
    }
    if (::strcasecmp(argv[1], "help") == 0) {
        usage();
        return 0;
    }
    if (!known(argv[1])) {
        std::fprintf(stderr, "qrnxt: unknown command '%s'\n", argv[1]);
        usage();
        return 1;
    }
    if (argc != 3) {
        usage();
        return 1;
    }
    std::fprintf(stderr, "qrnxt: '%s' is not available in this build\n", argv[1]);
    return 2;
}
