/*
 * Implements the exception classes of the library and their conversion to cu_error_t objects.
 * CException carries a text and a code, and its traced constructors can also write a trace record
 * while the exception is being built. CErrorException adds an error object that it owns: its
 * constructors first obtain one, by taking the current error, duplicating a given one or packaging
 * a new one, and the traced ones then record it. CMapExceptionToError goes the other way and turns
 * a caught exception into an error object for the caller.
 */
#include "telk_base/CException.h"

#include <typeinfo>

#include "telk_base/CTraceComponent.h"

namespace telk_base {

namespace {

// The trace decision shared by every traced constructor.
bool traceWanted(CTraceComponent* trace, unsigned int category, unsigned int level) {
    // A null component means no tracing, so callers may pass one freely. The comparison is
    // inclusive: with detail level 1, a record of level 1 is written and one of level 2 is not.
    return trace != nullptr && trace->getDetailLevel(static_cast<int>(category)) >= level;
}

}  // namespace

CException::CException() : desc("CException") {}
CException::CException(const std::string& text) : desc(text) {}
CException::CException(int code) : desc("CException"), itsErrorCode(code) {}
// A null name becomes an empty text, since building a std::string from a null pointer is
// undefined.
CException::CException(const char* name, int code) : desc(name ? name : ""), itsErrorCode(code) {}

// Supplies the generic name and leaves the work to the next constructor, so the trace decision is
// made in one place.
CException::CException(const char* routine, int code, unsigned int line, const char* file,
                       CTraceComponent* trace, unsigned int traceId, unsigned int category,
                       unsigned int level)
    : CException("CException", routine, code, line, file, trace, traceId, category, level) {}

CException::CException(const char* name, const char* routine, int code, unsigned int line,
                       const char* file, CTraceComponent* trace, unsigned int traceId,
                       unsigned int category, unsigned int level)
    : desc(name ? name : ""), itsErrorCode(code) {
    // The routine, line and file go to the trace record only; what() later yields just the name.
    // The last argument is null because a plain CException has no error object.
    if (traceWanted(trace, category, level))
        tr_record_error_1(trace->getName(), traceId, routine, line, file, nullptr);
}

CException::~CException() = default;

// The pointer refers to the exception's own string, so it must not be used after the exception is
// destroyed.
const char* CException::what() const noexcept { return desc.c_str(); }

int CException::getErrorCode() { return itsErrorCode; }

// ---- CErrorException ------------------------------------------------------

void CErrorException::takeCurrentError() {
    cu_error_t* error = nullptr;
    // If the library gives no error, the exception is still built, with a null object and code 0.
    if (cu_get_error_1(&error) != 0) error = nullptr;
    itsError = error;
    itsErrorCode = error ? error->cu_error_id : 0;
}

// Leaves the caller's object alone and stores a copy of it. A null argument gives no object and
// code 0.
void CErrorException::duplicate(const cu_error_t* error) {
    itsError = nullptr;
    itsErrorCode = 0;
    if (error == nullptr) return;
    cu_error_t* copy = nullptr;
    if (cu_dup_error_1(error, &copy) != 0) copy = nullptr;
    itsError = copy;
    // The code is read from the source, not from the copy, so it survives even when duplication
    // fails and itsError stays null.
    itsErrorCode = error->cu_error_id;
}

void CErrorException::package(int errorId, const char* ffdcId, const char* catalogue, int set,
                              int message, const char* defaultText, va_list inserts) {
    itsError = nullptr;
    cu_error_t* error = nullptr;
    // This uses up the argument list, so the caller must start or copy one for this call and end
    // it afterwards.
    cu_vpkg_error_1(&error, errorId, ffdcId, catalogue, set, message, defaultText, inserts);
    itsError = error;
    // Taken from the argument, so the code is right whether or not an object was produced.
    itsErrorCode = errorId;
}

void CErrorException::trace(const char* routine, unsigned int line, const char* file,
                            CTraceComponent* component, unsigned int traceId, unsigned int category,
                            unsigned int level) {
    // Must run after the step that fills itsError, because without an error object nothing is
    // recorded.
    if (itsError != nullptr && traceWanted(component, category, level)) {
        // The record call takes the address of a pointer; a local one keeps the owned member out
        // of its reach.
        cu_error_t* error = itsError;
        tr_record_error_1(component->getName(), traceId, routine, line, file, &error);
    }
}

CErrorException::CErrorException() : CException(std::string("CErrorException")) {
    takeCurrentError();
}

CErrorException::CErrorException(const char* routine, unsigned int line, const char* file,
                                 CTraceComponent* component, unsigned int traceId,
                                 unsigned int category, unsigned int level)
    : CException(std::string("CErrorException")) {
    takeCurrentError();
    trace(routine, line, file, component, traceId, category, level);
}

// Takes over the given object itself, and the destructor will release it, so the caller must not.
// The other constructors that accept an error object duplicate it and leave the caller's own to
// the caller.
CErrorException::CErrorException(cu_error_t* error)
    : CException(std::string("CErrorException")), itsError(error) {
    itsErrorCode = error ? error->cu_error_id : 0;
}

CErrorException::CErrorException(const char* routine, cu_error_t* error, unsigned int line,
                                 const char* file, CTraceComponent* component, unsigned int traceId,
                                 unsigned int category, unsigned int level)
    : CException(std::string("CErrorException")) {
    // Copy first, then trace: the record is made from this exception's copy.
    duplicate(error);
    trace(routine, line, file, component, traceId, category, level);
}

CErrorException::CErrorException(int errorId, const char* ffdcId, const char* catalogue, int set,
                                 int message, const char* defaultText, ...)
    : CException(std::string("CErrorException")) {
    va_list ap;
    va_start(ap, defaultText);
    package(errorId, ffdcId, catalogue, set, message, defaultText, ap);
    va_end(ap);
}

// The trace arguments come before the message arguments because the inserts for the message text
// have to be last.
CErrorException::CErrorException(const char* routine, unsigned int line, const char* file,
                                 CTraceComponent* component, unsigned int traceId,
                                 unsigned int category, unsigned int level, int errorId,
                                 const char* ffdcId, const char* catalogue, int set, int message,
                                 const char* defaultText, ...)
    : CException(std::string("CErrorException")) {
    va_list ap;
    va_start(ap, defaultText);
    package(errorId, ffdcId, catalogue, set, message, defaultText, ap);
    va_end(ap);
    trace(routine, line, file, component, traceId, category, level);
}

CErrorException::CErrorException(const char* routine, unsigned int line, const char* file,
                                 CTraceComponent* component, unsigned int traceId,
                                 unsigned int category, unsigned int level, int errorId,
                                 const char* ffdcId, const char* catalogue, int set, int message,
                                 const char* defaultText, va_list inserts)
    : CException(std::string("CErrorException")) {
    va_list ap;
    // package works on a copy, so the caller's list remains usable and the caller still has to end
    // it. The variadic constructors start a list of their own instead.
    va_copy(ap, inserts);
    package(errorId, ffdcId, catalogue, set, message, defaultText, ap);
    va_end(ap);
    trace(routine, line, file, component, traceId, category, level);
}

CErrorException::CErrorException(const CErrorException& other) : CException(other) {
    cu_error_t* copy = nullptr;
    // Each exception needs its own object, since sharing one would release it twice when both are
    // destroyed. If duplication fails, the copy has no object but keeps the text and code that the
    // base class copied.
    if (other.itsError != nullptr && cu_dup_error_1(other.itsError, &copy) != 0) copy = nullptr;
    itsError = copy;
    pItsData = other.pItsData;
}

// The constructors from here on take a name, which what() returns in place of the generic text.
// The 0 is a placeholder that the next step replaces with the error's own code.
CErrorException::CErrorException(const char* name) : CException(name, 0) { takeCurrentError(); }

CErrorException::CErrorException(const char* name, const char* routine, unsigned int line,
                                 const char* file, CTraceComponent* component, unsigned int traceId,
                                 unsigned int category, unsigned int level)
    : CException(name, 0) {
    takeCurrentError();
    trace(routine, line, file, component, traceId, category, level);
}

CErrorException::CErrorException(const char* name, cu_error_t* error) : CException(name, 0) {
    // Unlike the constructor that takes just an error object, this one copies it, so the caller
    // keeps ownership.
    duplicate(error);
}

CErrorException::CErrorException(const char* name, const char* routine, cu_error_t* error,
                                 unsigned int line, const char* file, CTraceComponent* component,
                                 unsigned int traceId, unsigned int category, unsigned int level)
    : CException(name, 0) {
    duplicate(error);
    trace(routine, line, file, component, traceId, category, level);
}

CErrorException::CErrorException(const char* name, int errorId, const char* ffdcId,
                                 const char* catalogue, int set, int message,
                                 const char* defaultText, ...)
    : CException(name, 0) {
    va_list ap;
    va_start(ap, defaultText);
    package(errorId, ffdcId, catalogue, set, message, defaultText, ap);
    va_end(ap);
}

CErrorException::CErrorException(const char* name, const char* routine, unsigned int line,
                                 const char* file, CTraceComponent* component, unsigned int traceId,
                                 unsigned int category, unsigned int level, int errorId,
                                 const char* ffdcId, const char* catalogue, int set, int message,
                                 const char* defaultText, ...)
    : CException(name, 0) {
    va_list ap;
    va_start(ap, defaultText);
    package(errorId, ffdcId, catalogue, set, message, defaultText, ap);
    va_end(ap);
    trace(routine, line, file, component, traceId, category, level);
}

CErrorException::~CErrorException() {
    // Releases what was taken over, duplicated or packaged; it is null when none of these produced
    // an object.
    if (itsError != nullptr) cu_rel_error_1(itsError);
}

// Returns a fresh duplicate that the caller must release, and that stays valid after the exception
// is gone. Null means either that there is no object or that duplication failed, so callers must
// check.
cu_error_t* CErrorException::getError() {
    if (itsError == nullptr) return nullptr;
    cu_error_t* copy = nullptr;
    if (cu_dup_error_1(itsError, &copy) != 0) return nullptr;
    return copy;
}

// ---- leaves ---------------------------------------------------------------

#define TELK_BASE_LEAF_DTOR(Name) Name::~Name() = default;
// Each line expands to one defaulted destructor, for example CBadCd::~CBadCd() = default. A new
// leaf class that declares its destructor in the header needs a line here, or programs using it
// won't link.
TELK_BASE_LEAF_DTOR(CInvalidParameter)
TELK_BASE_LEAF_DTOR(CInternal)
TELK_BASE_LEAF_DTOR(CGeneralException)
TELK_BASE_LEAF_DTOR(CNoResources)
TELK_BASE_LEAF_DTOR(CNoMemory)
TELK_BASE_LEAF_DTOR(CNoRuntimeDir)
TELK_BASE_LEAF_DTOR(CPathTooLong)
TELK_BASE_LEAF_DTOR(CNoMapAFS)
TELK_BASE_LEAF_DTOR(CNotRegFile)
TELK_BASE_LEAF_DTOR(CBadOpenDir)
TELK_BASE_LEAF_DTOR(CBadReadDir)
TELK_BASE_LEAF_DTOR(CBadStat)
TELK_BASE_LEAF_DTOR(CBadStatfs)
TELK_BASE_LEAF_DTOR(CBadCd)
TELK_BASE_LEAF_DTOR(CTraceLibError)
TELK_BASE_LEAF_DTOR(CPthreadMutexError)
TELK_BASE_LEAF_DTOR(CPthreadCondError)
TELK_BASE_LEAF_DTOR(CPipeError)
TELK_BASE_LEAF_DTOR(CForkError)
TELK_BASE_LEAF_DTOR(CExecError)
TELK_BASE_LEAF_DTOR(CGetpwnamError)
TELK_BASE_LEAF_DTOR(CChdirError)
TELK_BASE_LEAF_DTOR(CWaitpidError)
TELK_BASE_LEAF_DTOR(COpenError)
TELK_BASE_LEAF_DTOR(CBadWrite)
TELK_BASE_LEAF_DTOR(CBadMMap)
#undef TELK_BASE_LEAF_DTOR

// ---- mapping to an error object --------------------------------------------

cu_error_t* CMapExceptionToError(std::exception& e) {
    // Tested first because a CErrorException is also a CException, and the next test would replace
    // its specific error by a general one. The result can be null, as getError allows.
    if (auto* withError = dynamic_cast<CErrorException*>(&e)) return withError->getError();
    cu_error_t* error = nullptr;
    if (auto* base = dynamic_cast<CException*>(&e)) {
        // Without an error object, the text and code become inserts of a general message:
        // CException(1) supplies CException and 1.
        cu_pkg_error_1(&error, kDevErrorUnexpected, nullptr, kDevCatalogue, kDevSet,
                       kDevMsgUnexpectedCode, cu_mesgtbl_qv_dev_set[kDevMsgUnexpectedCode],
                       base->what(), base->getErrorCode());
        return error;
    }
    // Any other standard exception has no code, so a message with the text as its single insert is
    // used.
    cu_pkg_error_1(&error, kDevErrorUnexpected, nullptr, kDevCatalogue, kDevSet, kDevMsgUnexpected,
                   cu_mesgtbl_qv_dev_set[kDevMsgUnexpected], e.what());
    return error;
}

}  // namespace telk_base
