/*
 * Supplies the standard-output writer, with one static mutex shared by every sink that
 * standardOutput() returns.
 */
#include "numeric/messages.h"

#include <iostream>
#include <mutex>

namespace drovan {

MessageSink MessageSink::standardOutput() {
    return MessageSink([](const std::string& text) {
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        std::cout << text << std::endl;
    });
}

}  // namespace drovan
