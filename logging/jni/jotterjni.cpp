// Native side of com.zyb.tracelog.JNITraceit: one trace record per call, on a
// connection of its own.
#include <jni.h>

#include <algorithm>
#include <vector>

#include "jotter/traceit.h"

namespace {

// UTF-8 characters of a Java string, released when the holder goes.
class Utf {
  public:
    Utf(JNIEnv* env, jstring s) : env_(env), s_(s) {
        if (s_ != nullptr) chars_ = env_->GetStringUTFChars(s_, nullptr);
    }
    ~Utf() {
        if (chars_ != nullptr) env_->ReleaseStringUTFChars(s_, chars_);
    }
    const char* get() const { return chars_; }

  private:
    JNIEnv* env_;
    jstring s_;
    const char* chars_ = nullptr;
};

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_zyb_tracelog_JNITraceit_Traceit(
    JNIEnv* env, jobject, jint detailLevel, jbyte traceType, jstring entityId, jint locationId,
    jbyte portNumber, jstring applName, jstring fileName, jstring fileVersion, jint lineNumber,
    jstring hostname, jlong TOD, jlong applTs, jlong BPATs, jint dataLen, jcharArray jdata,
    jstring mesg) {
    Utf entity(env, entityId), appl(env, applName), file(env, fileName), version(env, fileVersion),
        host(env, hostname), msg(env, mesg);

    // The count is clamped to the array so a wrong dataLen cannot read past it.
    std::vector<char> data;
    if (jdata != nullptr && dataLen > 0) {
        jsize n = std::min<jsize>(dataLen, env->GetArrayLength(jdata));
        jchar* elems = env->GetCharArrayElements(jdata, nullptr);
        if (elems != nullptr) {
            data.resize(static_cast<size_t>(n) + 1, '\0');
            for (jsize i = 0; i < n; ++i) data[i] = static_cast<char>(elems[i] & 0xFF);
            env->ReleaseCharArrayElements(jdata, elems, JNI_ABORT);
        }
    }

    timeval ts{};
    ts.tv_sec = static_cast<time_t>(applTs / 1000);
    ts.tv_usec = static_cast<suseconds_t>((applTs % 1000) * 1000);

    Traceit tracer;
    tracer.Trace(
        static_cast<unsigned>(detailLevel), static_cast<unsigned char>(traceType), entity.get(),
        loc_id_t::from_u32(static_cast<uint32_t>(locationId)),
        static_cast<unsigned char>(portNumber), appl.get(), file.get(), version.get(),
        static_cast<unsigned>(lineNumber), host.get(), static_cast<uint64_t>(TOD), ts,
        static_cast<uint64_t>(BPATs), data.empty() ? 0u : static_cast<unsigned>(data.size() - 1),
        data.empty() ? nullptr : data.data(), msg.get() != nullptr ? "%s" : nullptr, msg.get());
    return 0;
}
