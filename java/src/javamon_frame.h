// Local reference frames: each conversion and native works in a frame of
// its own, so that building large arrays never outgrows the JVM's local
// reference capacity, and hands one reference out of it.
#pragma once

#include <jni.h>

namespace javamon {

constexpr jint kFrameCapacity = 32;

class LocalFrame {
  public:
    explicit LocalFrame(JNIEnv* env)
        : env_(env), pushed_(env->PushLocalFrame(kFrameCapacity) == 0) {}
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;
    ~LocalFrame() {
        if (pushed_) env_->PopLocalFrame(nullptr);
    }
    // Ends the frame, keeping `result` alive in the caller's frame.
    jobject keep(jobject result) {
        if (!pushed_) return result;
        pushed_ = false;
        return env_->PopLocalFrame(result);
    }

  private:
    JNIEnv* env_;
    bool pushed_;
};

template <class F>
jobject framed(JNIEnv* env, F&& build) {
    LocalFrame frame(env);
    return frame.keep(build());
}

}  // namespace javamon
