// Entry of the extractor service p_qrnxt.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    (void)argv;
    if (argc < 2 || std::strcmp(argv[1], "help") == 0) {
        std::printf("usage: %s [install|remove|help|run|service] [<agent name>]\n", "qrnxt");
        return 1;
    }
    std::fprintf(stderr, "qrnxt: '%s' is not available in this build\n", argv[1]);
    return 2;
}
