// Running a console program with display on inside a virtual X server
// (xvfb-run) with a window manager, and typing keys into its "Detected image"
// window with xdotool or closing it through the window manager, as a user at
// the desktop would. Header only.
#ifndef DROVAN_TESTS_TOOLS_DISPLAY_DRIVER_H
#define DROVAN_TESTS_TOOLS_DISPLAY_DRIVER_H

#include "tools/common/program_runner.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace programs {

// One key press and the file whose appearance shows that it was served.
struct KeyStep {
    std::string key;
    std::string waitFor;  // empty: no file to wait for
};

struct DisplayRun {
    RunResult result;
    std::string driverLog;  // what the driver script could not do
};

inline std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The tools the display tests need, each with its full path; empty when one
// is missing.
inline std::string missingDisplayTool() {
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/openbox",
                             "/usr/bin/wmctrl"}) {
        if (!std::filesystem::exists(tool)) {
            return tool;
        }
    }
    return "";
}

// Fails the test when a tool it needs is missing: without them the save menu
// cannot be tested at all.
#define REQUIRE_DISPLAY_TOOLS()                                                        \
    do {                                                                               \
        const std::string missing = programs::missingDisplayTool();                    \
        ASSERT_TRUE(missing.empty()) << missing << " is missing: run scripts/setup.sh"; \
    } while (0)

// What the user does at the "Detected image" window, one step at a time: lines
// of the driver script, which knows that window as $wid and the program as
// $pid, and notes in driver.log what it could not do.
using UserStep = std::string;

// Presses key in the window, then waits for the file waitFor (when given).
inline UserStep pressKey(const std::string& key, const std::string& waitFor = "") {
    UserStep step = "xdotool key --window \"$wid\" " + shellQuoted(key) + "\n";
    if (!waitFor.empty()) {
        step += "wait_for " + shellQuoted(waitFor) + "\n";
    }
    return step;
}

// Closes the window through the window manager, as its title bar's close
// button does, and waits until it has left the screen.
inline UserStep closeWindow() {
    return "wmctrl -i -c \"$wid\"\n"
           "for i in $(seq 1 300); do\n"
           "  [ -z \"$(xdotool search --onlyvisible --name '^Detected image$' 2>/dev/null)\" ] && break\n"
           "  sleep 0.1\n"
           "done\n"
           "[ -n \"$(xdotool search --onlyvisible --name '^Detected image$' 2>/dev/null)\" ] && "
           "echo 'Detected image still shown after closing it' >> driver.log\n";
}

// Waits until "Detected image" is on the screen again, as the menu of a later
// frame shows it.
inline UserStep awaitWindowAgain() {
    return "wid=\n"
           "for i in $(seq 1 6000); do\n"
           "  wid=$(xdotool search --onlyvisible --name '^Detected image$' 2>/dev/null | head -1)\n"
           "  [ -n \"$wid\" ] && break\n"
           "  kill -0 $pid 2>/dev/null || break\n"
           "  sleep 0.1\n"
           "done\n"
           "if [ -n \"$wid\" ]; then sleep 0.5; else echo 'Detected image not shown again' >> driver.log; fi\n";
}

// Saves a picture of the whole screen.
inline UserStep screenshot(const std::string& path) {
    return "sleep 0.5\nimport -window root " + shellQuoted(path) + "\n";
}

// Starts program with args on a fresh virtual X server with a window manager,
// as on a desktop, waits for its "Detected image" window, takes the user's
// steps and waits for the program to end (for two minutes at most). The
// program's output and status are those of a plain run.
inline DisplayRun runAsUser(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir, const std::vector<UserStep>& steps) {
    std::string command = shellQuoted(program);
    for (const std::string& a : args) {
        command += " " + shellQuoted(a);
    }
    const std::string dir = shellQuoted(workDir);
    std::string script =
        "#!/bin/bash\n"
        "cd " + dir + " || exit 90\n"
        // Qt wants a private runtime folder and says so on standard error
        // when it has none.
        "export XDG_RUNTIME_DIR=" + dir + "/xdg-runtime\n"
        "mkdir -p -m 700 \"$XDG_RUNTIME_DIR\"\n"
        // The window system's libraries keep a few allocations for the life
        // of the process; leak checking in sanitizer builds ignores those
        // and still reports the program's own.
        "printf 'leak:libfontconfig.so\\nleak:libdbus-1.so\\n' > lsan.supp\n"
        "export LSAN_OPTIONS=\"${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=lsan.supp:print_suppressions=0\"\n"
        ": > driver.log\n"
        "openbox --sm-disable > xvfb-run/wm.log 2>&1 &\n"
        "wm=$!\n"
        "for i in $(seq 1 100); do wmctrl -m > /dev/null 2>&1 && break; sleep 0.1; done\n"
        "wmctrl -m > /dev/null 2>&1 || echo 'no window manager' >> driver.log\n" +
        command + " > stdout.txt 2> stderr.txt < /dev/null &\n"
        "pid=$!\n"
        "wid=\n"
        "for i in $(seq 1 6000); do\n"
        "  wid=$(xdotool search --name '^Detected image$' 2>/dev/null | head -1)\n"
        "  [ -n \"$wid\" ] && break\n"
        "  kill -0 $pid 2>/dev/null || break\n"
        "  sleep 0.1\n"
        "done\n"
        "wait_for() { for i in $(seq 1 3000); do [ -e \"$1\" ] && return 0; sleep 0.1; done; "
        "echo \"no file $1\" >> driver.log; }\n"
        "if [ -n \"$wid\" ]; then\n"
        "sleep 0.5\n";
    for (const UserStep& step : steps) {
        script += step;
    }
    script +=
        "else\n"
        "  echo 'no Detected image window' >> driver.log\n"
        "fi\n"
        // After the last step the program has its remaining frames to search,
        // and no more; one that waits on is ended, so that the test fails
        // instead of hanging.
        "for i in $(seq 1 1200); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done\n"
        "if kill -0 $pid 2>/dev/null; then\n"
        "  echo 'the program did not end after the last step' >> driver.log\n"
        "  kill $pid\n"
        "fi\n"
        "wait $pid\n"
        "echo $? > status.txt\n"
        "kill $wm\n"
        "wait $wm\n";
    const std::string scriptPath = workDir + "/drive.sh";
    writeFile(scriptPath, script);

    DisplayRun run;
    // Servers are numbered from the process id so that test programs run in
    // parallel do not race for the same display number.
    const std::string server = std::to_string(100 + getpid() % 800);
    // The output of the wrapper and of the window manager goes to a folder
    // of its own, apart from the program's.
    const std::string wrapperDir = workDir + "/xvfb-run";
    std::filesystem::create_directories(wrapperDir);
    // The server signals its parent (xvfb-run) whenever it starts afresh,
    // which it would also do after the last client left, possibly once
    // xvfb-run has ended and its process id belongs to another process:
    // -noreset keeps it to the one signal at start.
    const RunResult wrapper = programs::run(
        "/usr/bin/xvfb-run",
        {"-a", "-n", server, "-s", "-screen 0 1280x1024x24 -noreset", "/bin/bash", scriptPath}, wrapperDir);
    run.driverLog = readFile(workDir + "/driver.log");
    if (wrapper.status != 0) {
        run.driverLog += "xvfb-run ended with " + std::to_string(wrapper.status) + ": " + wrapper.err;
    }
    const std::string status = readFile(workDir + "/status.txt");
    run.result.status = status.empty() ? -1000 : std::stoi(status);
    run.result.crashed = run.result.status > 128;
    run.result.out = readFile(workDir + "/stdout.txt");
    run.result.err = readFile(workDir + "/stderr.txt");
    return run;
}

// Presses each key of steps in the "Detected image" window (waiting for its
// file), saves a screenshot of the whole screen as screenshot and presses q.
inline DisplayRun runWithKeys(const std::string& program, const std::vector<std::string>& args,
                              const std::string& workDir, const std::vector<KeyStep>& steps,
                              const std::string& screenshotPath) {
    std::vector<UserStep> userSteps;
    for (const KeyStep& step : steps) {
        userSteps.push_back(pressKey(step.key, step.waitFor));
    }
    userSteps.push_back(screenshot(screenshotPath));
    userSteps.push_back(pressKey("q"));
    return runAsUser(program, args, workDir, userSteps);
}

// The menu prompt block printed when the save menu starts and after every
// key it serves.
inline std::string menuPrompt() {
    return "\nPush 't' key to save a copy of (t)agged image\n"
           "Push 'c' key to save each of objects found on differents (c)ut images\n"
           "Push 'q' key to (q)uit\n\n";
}

// The menu's part of the report after t, then c, then q, with the images
// saved in folder.
inline std::string menuAfterTaggedAndCut(const std::string& folder) {
    return menuPrompt() + "  >> Tagged image saved on <" + folder + "> folder\n\n" + menuPrompt() +
           "  >> Cut images saved on <" + folder + "> folder\n\n" + menuPrompt();
}

}  // namespace programs

#endif
