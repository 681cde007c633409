// msgmapshow: finds a message by its symbolic name in a message map file and
// has msgshow print it.  msgshow is run directly with an argument vector, so
// nothing in the arguments or the map file is seen by a shell.
#include <nl_types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char* const kMsgshow = "/usr/bin/msgshow";
const char* const kDefaultMapDir = "/usr/sbin/telk/msgmaps";

// msgmapshow's messages: "ha_com.cat", set 1 (set name "msgmapshow").
const char* const kMessages[] = {
    nullptr,
    "%1$s: 2525-000 Cannot display message from script: missing arguments (%2$d).\n",
    "%1$s: 2525-001 Cannot display message from script: set name too long (%2$s).\n",
    "%1$s: 2525-002 Cannot display message from script: catalog name too long (%2$s).\n",
    "%1$s: 2525-003 Cannot display message from script: message name too long (%2$s).\n",
    "%1$s: 2525-004 Cannot display message from script: improperly formed catalog name (%2$s).\n",
    "%1$s: 2525-005 Cannot display message from script: cannot open message map file %2$s.\n",
    "%1$s: 2525-006 Cannot display message from script: error in message map file %2$s at line "
    "%3$d.\n",
    "%1$s: 2525-007 Cannot display message from script: cannot find message name %2$s.\n",
};
constexpr int kMsgCount = 8;

std::string getmsg(int num) {
    if (num < 1 || num > kMsgCount)
        return "getmsg_ha_com_msgmapshow: Bad msg index(" + std::to_string(num) +
               ") for msg cat ha_com set msgmapshow.";
    const char* t = kMessages[num];
    nl_catd cd = catopen("ha_com.cat", NL_CAT_LOCALE);
    std::string out = cd != (nl_catd)-1 ? catgets(cd, 1, num, t) : t;
    if (cd != (nl_catd)-1) catclose(cd);
    return out;
}

// Fills %n$s and %n$d (and %%) with the arguments, all given as text.
std::string fill(const std::string& t, const std::vector<std::string>& a) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '%' && i + 1 < t.size() && t[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (t[i] == '%' && i + 3 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '9' &&
                   t[i + 2] == '$' && (t[i + 3] == 's' || t[i + 3] == 'd')) {
            size_t n = (size_t)(t[i + 1] - '1');
            if (n < a.size()) out += a[n];
            i += 3;
        } else {
            out += t[i];
        }
    }
    return out;
}

[[noreturn]] void fail(int num, const std::vector<std::string>& args) {
    std::fputs(fill(getmsg(num), args).c_str(), stderr);
    std::exit(1);
}

std::vector<std::string> fields(const std::string& line, std::string& rest) {
    std::vector<std::string> f;
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (f.size() < 3) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i >= line.size()) return f;
        size_t s = i;
        while (i < line.size() && !blank(line[i])) ++i;
        f.push_back(line.substr(s, i - s));
    }
    while (i < line.size() && blank(line[i])) ++i;
    rest = line.substr(i);
    if (!rest.empty()) f.push_back(rest);
    return f;
}

// The default text is written in the map file as a shell would read it: the
// quotes are removed here the way the shell removes them, without any
// expansion.
std::string unquote(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\'') {
            size_t e = s.find('\'', i + 1);
            if (e == std::string::npos) e = s.size();
            out.append(s, i + 1, e - i - 1);
            i = e;
        } else if (c == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] == '\\' && i + 1 < s.size() && std::strchr("$`\"\\", s[i + 1]) != nullptr)
                    ++i;
                out += s[i];
            }
        } else if (c == '\\' && i + 1 < s.size()) {
            out += s[++i];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    std::string prog = argc > 0 ? argv[0] : "msgmapshow";
    if (argc - 1 < 3) fail(1, {prog, std::to_string(argc - 1)});
    std::string setname = argv[1], catalog = argv[2], msgname = argv[3];
    if (setname.size() >= 64) fail(2, {prog, setname});
    if (catalog.size() >= 64) fail(3, {prog, catalog});
    if (msgname.size() >= 256) fail(4, {prog, msgname});

    size_t dot = catalog.rfind('.');
    if (dot == std::string::npos) fail(5, {prog, catalog});
    const char* dir = getenv("MSGMAPPATH");
    std::string path = std::string(dir != nullptr ? dir : kDefaultMapDir) + "/" +
                       catalog.substr(0, dot) + "." + setname + ".map";
    std::ifstream f(path);
    if (!f.is_open()) fail(6, {prog, path});

    std::string line;
    int lineno = 0;
    while (std::getline(f, line)) {
        ++lineno;
        std::string deftext;
        std::vector<std::string> fl = fields(line, deftext);
        if (fl.size() < 4) fail(7, {prog, path, std::to_string(lineno)});
        if (fl[0] != msgname) continue;
        f.close();
        std::vector<std::string> words = {kMsgshow, "-s", fl[1], catalog, fl[2], unquote(deftext)};
        for (int i = 4; i < argc; ++i) words.emplace_back(argv[i]);
        std::vector<char*> av;
        for (auto& w : words) av.push_back(w.data());
        av.push_back(nullptr);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execv(kMsgshow, av.data());
            _exit(127);
        }
        if (pid > 0) {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        return 0;
    }
    // A map file that could not be read to its end (a directory under its
    // name, an I/O error) was not searched: its name may well be in it.
    if (f.bad()) fail(6, {prog, path});
    fail(8, {prog, msgname});
}
