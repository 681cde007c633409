// auditpost: writes one informational record into the audit log from a
// shell script, with every setting of the audit-log client library taken
// from its options.  Prints nothing when it succeeds.
#include <errno.h>
#include <locale.h>
#include <nl_types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auditpost_texts.h"
#include "clog/clog.h"
#include "inserts.h"
#include "nodeutil/cu_error.h"

namespace {

using namespace auditpost;

constexpr int kUnset = -666;
constexpr int kBadArguments = 200;
constexpr size_t kMaxFields = 9;

const char* defaultMessage = nullptr;
int messageID = kUnset;
int messageSet = kUnset;
const char* messageCat = nullptr;
const char* sccsID = nullptr;
int lineNum = kUnset;
const char* fileName = nullptr;
int messageType = kUnset;
const char* componentID = nullptr;
const char* lppID = nullptr;
int UlxTemplateID = kUnset;
const char* DetailedDataFile = nullptr;

void printError(const cu_error_t* e) {
    if (e == nullptr || e->cu_error_id == 0) return;
    char* text = nullptr;
    if (cu_get_errmsg_1(e, &text) == 0 && text != nullptr) std::printf(kLibraryMessage, text);
    if (text != nullptr) cu_rel_errmsg_1(text);
}

void printThreadError() {
    cu_error_t* e = nullptr;
    if (cu_get_error_1(&e) == 0) printError(e);
    if (e != nullptr) cu_rel_error_1(e);
}

int missing(const char* name) {
    std::printf(kMissing, name);
    return kBadArguments;
}

// The text of the message: the catalogue's, else the -M text.
std::string messageText() {
    std::string text = defaultMessage;
    nl_catd cat;
    do {
        errno = 0;
        cat = catopen(messageCat, NL_CAT_LOCALE);
    } while (cat == reinterpret_cast<nl_catd>(-1) && errno == EINTR);
    if (cat != reinterpret_cast<nl_catd>(-1)) {
        const char* t = catgets(cat, messageSet, messageID, defaultMessage);
        if (t != nullptr) text = t;
        catclose(cat);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    static char clearLevels[] = "QV_TR_TRACE_LEVELS=";
    static char clearFile[] = "QV_TR_FILENAME=";
    static char levels[] = "QV_TR_TRACE_LEVELS=_CLG:*=8";
    static char file[] = "QV_TR_FILENAME=/var/log/dyx/auditpost.trc";
    putenv(clearLevels);
    putenv(clearFile);
    putenv(levels);
    putenv(file);

    int opt;
    while ((opt = getopt(argc, argv, "M:I:S:C:A:D:s:n:f:t:c:l:h")) != -1) {
        switch (opt) {
            case 'M':
                defaultMessage = optarg;
                break;
            case 'I':
                messageID = std::atoi(optarg);
                break;
            case 'S':
                messageSet = std::atoi(optarg);
                break;
            case 'C':
                messageCat = optarg;
                break;
            case 'A':
                UlxTemplateID = std::atoi(optarg);
                break;
            case 'D':
                DetailedDataFile = optarg;
                break;
            case 's':
                sccsID = optarg;
                break;
            case 'n':
                lineNum = std::atoi(optarg);
                break;
            case 'f':
                fileName = optarg;
                break;
            case 't':
                messageType = std::atoi(optarg);
                break;
            case 'c':
                componentID = optarg;
                break;
            case 'l':
                lppID = optarg;
                break;
            case 'h':
                std::printf(kUsage, argv[0]);
                return 0;
            default:
                break;  // getopt has reported it
        }
    }
    // The fields are the operands after the options.
    std::vector<std::string> fields;
    for (int i = optind; i < argc && fields.size() < kMaxFields; ++i) fields.push_back(argv[i]);

    if (messageType == CLOG_ERROR_MSG || messageType == CLOG_WARNING_MSG) {
        if (argc <= 12) {
            std::printf(kTooFew, argv[0]);
            return kBadArguments;
        }
    } else if (messageType == CLOG_INFO_MSG) {
        if (argc <= 10) {
            std::printf(kTooFew, argv[0]);
            return kBadArguments;
        }
    } else {
        std::printf(kBadType, messageType);
        return kBadArguments;
    }
    if (defaultMessage == nullptr) return missing("defaultMessage");
    if (messageID == kUnset) return missing("messageID");
    if (messageSet == kUnset) return missing("messageSet");
    if (messageCat == nullptr) return missing("messageCat");
    if (lineNum == kUnset) return missing("lineNum");
    if (sccsID == nullptr) return missing("sccsID");
    if (lppID == nullptr) return missing("lppID");
    if (componentID == nullptr) return missing("componentID");
    if (fileName == nullptr) return missing("fileName");
    const bool errorType = messageType != CLOG_INFO_MSG;
    if (errorType && UlxTemplateID == kUnset) return missing("UlxTemplateID");
    if (errorType && DetailedDataFile == nullptr) return missing("DetailedDataFile");

    qv_clog_ptr handle = nullptr;
    int rc = clog_init(&handle, componentID, lppID, messageCat, messageSet);
    if (rc != 0) {
        printThreadError();
        return rc;
    }
    if (errorType) {
        // The -D value itself is kept as the detail data.
        rc = clog_set_error_log_info(handle, unsigned(UlxTemplateID),
                                     const_cast<char*>(DetailedDataFile),
                                     std::strlen(DetailedDataFile) + 1);
        if (rc != 0) {
            printError(clog_get_error(handle));
            clog_fini(handle);
            return rc;
        }
    }
    // The text comes from outside: it is filled here with text inserts
    // only and handed to the library as a finished insert, under a message
    // number no catalogue has, so that the library's own catalogue look-up
    // cannot turn it into a format again.
    const std::string text = substitute(messageText(), fields);
    rc = clog_rec(handle, fileName, lineNum, sccsID, messageType, -1, "%s", text.c_str());
    if (rc != 0) printError(clog_get_error(handle));
    // Finished before the end, so that nothing of it outlives the record.
    clog_fini(handle);
    return rc;
}
