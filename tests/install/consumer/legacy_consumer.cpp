/*
 * Default-constructs a detector and exits 0 only if it reports empty.
 */
#include <drovan.h>

#include <iostream>

int main() {
    Drovan detector;
    std::cout << "class=" << detector.getClass() << (detector.empty() ? " empty" : " loaded") << "\n";
    return detector.empty() ? 0 : 1;
}
