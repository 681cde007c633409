// The one exception of the registry engine: a result code (sr_codes.h).
// It derives from no other class, so a handler for std::exception does not
// catch it.
#ifndef REGENGINE_SREXCEPTION_H
#define REGENGINE_SREXCEPTION_H

class SRException {
  public:
    explicit SRException(int code) : code_(code) {}
    SRException(const SRException&) = default;
    SRException& operator=(const SRException&) = default;
    virtual ~SRException();

    int code() const { return code_; }

  private:
    int code_;
};

#endif
