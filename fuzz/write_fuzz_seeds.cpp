// Writes the test fixtures (the tiny grammar and one file per fault kind)
// into a folder, as the starting corpus of the model reader fuzz target.
#include "support/mat_fixture.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int written = 0;
    if (matfixture::writeModelFile(dir + "/tiny_grammar.mat", matfixture::tinyGrammar())) {
        ++written;
    }
    for (const matfixture::FaultFixture& fault : matfixture::faultFixtures()) {
        if (matfixture::writeModelFile(dir + "/" + fault.name + ".mat", fault.contents)) {
            ++written;
        }
    }
    if (matfixture::writeEmptyMatFile(dir + "/no_variables.mat")) {
        ++written;
    }
    if (matfixture::writeVariableFile(dir + "/not_a_structure.mat", "model",
                                      matfixture::doubles({1, 2, 3}))) {
        ++written;
    }
    std::printf("%d seed files written to %s\n", written, dir.c_str());
    return 0;
}
