// Numbers the engine writes as text are written and read in the C locale: a
// text one daemon writes in a locale with a decimal comma must read back
// alike in every other (and a selection must parse).
#ifndef REGENGINE_C_LOCALE_H
#define REGENGINE_C_LOCALE_H

#include <locale.h>

inline locale_t SRCLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

// The thread works in the C locale while one lives.
class SRInCLocale {
  public:
    SRInCLocale() : old_(uselocale(SRCLocale())) {}
    ~SRInCLocale() { uselocale(old_); }
    SRInCLocale(const SRInCLocale&) = delete;
    SRInCLocale& operator=(const SRInCLocale&) = delete;

  private:
    locale_t old_;
};

#endif
