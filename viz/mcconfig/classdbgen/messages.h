// The assembler's diagnostics: one line each on standard error.
#pragma once

#include <initializer_list>

#include "MCString.h"

enum class Msg {
    MapNotOpen,
    MapEmpty,
    MapLineLong,
    MapLineOneField,
    MapLineBadId,
    MapIdTwice,
    ClassTwice,
    NotMappable,
    SkipInvalid,
    SkipUnmapped,
    RmWithoutClass,
    ClassWithoutRm,
    TooManyManagers,
    MultipleClass,
    MultipleRm,
    VarClassFirst,
    CmmapTwice,
    CmmapFirst,
    CmmapBeforeRm,
    CmmapMissing,
    NoClass,
    NoRm,
    OutputNotWritten,
    Skipped,
    Usage,
};

// The message's text with each "%s" replaced by the next insert.
MCString message(Msg id, std::initializer_list<MCString> inserts = {});
// The same, as one line to the sink (standard error unless set).
void say(Msg id, std::initializer_list<MCString> inserts = {});
void set_sink(void (*sink)(const MCString& line));
