// Where the numeric stages send the one-line reports they make while a
// detection runs ("Invalid input", "Error creating threads", the grammar
// cycle report). The facade prints them on standard output; the C++
// interface drops them, since it prints nothing.
#ifndef DROVAN_NUMERIC_MESSAGES_H
#define DROVAN_NUMERIC_MESSAGES_H

#include <functional>
#include <string>

namespace drovan {

class MessageSink {
public:
    // A sink that drops every line.
    MessageSink() = default;
    // requires: write may be called from several threads at once only if it
    //           is safe to do so (standardOutput() is).
    explicit MessageSink(std::function<void(const std::string&)> write) : write_(std::move(write)) {}

    // ensures: the line (without its end of line) reached the sink's writer.
    void line(const std::string& text) const {
        if (write_) {
            write_(text);
        }
    }

    // A sink that writes every line, with an end of line, on standard
    // output and flushes it; lines from different threads never mix.
    static MessageSink standardOutput();

private:
    std::function<void(const std::string&)> write_;
};

}  // namespace drovan

#endif
