/*
 * Prints the library version, then the class and component count of one model, or the error
 * message; both outcomes exit 0, so only the text differs.
 */
#include <drovan/detector.hpp>
#include <drovan/model_info.hpp>

#include <iostream>

int main(int argc, char** argv) {
    std::cout << "version=" << drovan::version();
    try {
        drovan::Detector detector(argc > 1 ? argv[1] : "missing.mat");
        std::cout << " class=" << detector.className()
                  << " components=" << drovan::describe(detector).components.size() << "\n";
        return 0;
    } catch (const drovan::Error& e) {
        std::cout << " error=" << e.what() << "\n";
        return 0;
    }
}
