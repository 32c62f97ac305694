// Starts one program on the X server in DISPLAY and reports how long it took
// from exec to its window being mapped and to its first frame (the first
// drawing into that window, seen through the Damage extension), and its
// resident memory once it has settled. It also reports the processor time
// the program had used by its first frame, all threads together, which
// other load on the machine disturbs less than the time on the clock. One run; bench/startup.sh repeats it.
//
//   startup_probe [--settle MS] TITLE PROGRAM [ARGUMENTS...]
//
// Prints one line: map_ms=… frame_ms=… cpu_ms=… rss_kb=… hwm_kb=… (exit status 0),
// or why it failed (exit status 1). No window manager must be running: the
// program's window is looked for among the root window's children.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// The processor time all threads of `pid` have had so far, in ms.
double cpu_ms(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns)
            total += ns / 1e6;
    }
    return total;
}

// A field of /proc/PID/status in kB, such as VmRSS.
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

bool has_title(Display* display, Window window, const char* title) {
    char* name = nullptr;
    const bool match = XFetchName(display, window, &name) && name && std::strcmp(name, title) == 0;
    if (name)
        XFree(name);
    return match;
}

int ignore_errors(Display*, XErrorEvent*) {
    return 0;  // a window that went away before we looked at it
}

}  // namespace

int main(int argc, char** argv) {
    int settle_ms = 1000;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--settle") == 0) {
        settle_ms = std::atoi(argv[2]);
        first = 3;
    }
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: %s [--settle MS] TITLE PROGRAM [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    const char* title = argv[first];
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fprintf(stderr, "the X server has no Damage extension\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[first + 1], argv + first + 1);
        std::perror("exec");
        _exit(127);
    }

    // Every new top-level window is watched for drawing from its creation on,
    // before anything can be drawn into it.
    std::map<Window, Damage> damages;
    std::optional<Window> target;
    std::optional<Clock::time_point> mapped, drawn;
    double cpu = 0;
    const Clock::time_point deadline = start + std::chrono::seconds(30);
    while (!drawn && Clock::now() < deadline) {
        if (!XPending(display)) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, 100);
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                std::fprintf(stderr, "the program ended before its first frame\n");
                return 1;
            }
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        const Clock::time_point now = Clock::now();
        if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
            const Window window = event.xcreatewindow.window;
            damages[window] = XDamageCreate(display, window, XDamageReportNonEmpty);
        } else if (event.type == MapNotify && !target && has_title(display, event.xmap.window, title)) {
            target = event.xmap.window;
            mapped = now;
        } else if (event.type == damage_event + XDamageNotify) {
            const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
            XDamageSubtract(display, notify.damage, None, None);
            if (target && notify.drawable == *target) {
                drawn = now;
                cpu = cpu_ms(pid);
            }
        }
    }
    if (!drawn) {
        std::fprintf(stderr, "no frame within 30 s\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    const long rss = status_kb(pid, "VmRSS");
    const long hwm = status_kb(pid, "VmHWM");
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::printf("map_ms=%.1f frame_ms=%.1f cpu_ms=%.1f rss_kb=%ld hwm_kb=%ld\n", ms_since(start, *mapped),
                ms_since(start, *drawn), cpu, rss, hwm);
    XCloseDisplay(display);
    return 0;
}
