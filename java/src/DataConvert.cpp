// VIZ values between the client API's qv_value_t and the console's
// QvDataType family, and the records built on them.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "javamon.h"
#include "javamon_frame.h"
#include "javamon_messages.h"

namespace javamon {

namespace {

// JNI class names use slashes, and this prefix already ends in one, so util_class can append a
// bare name from kTypes to get a name that find_class accepts.
constexpr char kUtil[] = "com/zyb/telk/util/";
constexpr char kDataTypeClass[] = "com/zyb/telk/util/QvDataType";
constexpr char kDataTypeArraySig[] = "([Lcom/zyb/telk/util/QvDataType;)V";
constexpr char kGetDataTypesSig[] = "()[Lcom/zyb/telk/util/QvDataType;";

// The Java side of each type code: its class, its constructor and the method
// that reads it (null where the type has none).
struct TypeRow {
    // Simple name, without the package. It is null in the first row alone, so a code must pass
    // valid_type before the name is used.
    const char* cls;
    const char* ctor;
    // Where this is null in a row that has a class, QvNone and QvStructuredByteString,
    // createCQvValueT handles the type before its general getter lookup.
    const char* getter;
    const char* getter_sig;
};
// Rows are indexed by type code, so their order must follow the enum. The unsigned rows use the
// signed Java primitive of the same width: bits pass through unchanged, and a uint32 of 4294967295
// crosses as the int -1. One QvArray class serves the last four codes, which is why its
// constructor also takes the code.
constexpr TypeRow kTypes[QV_DATA_TYPE_COUNT] = {
    {nullptr, nullptr, nullptr, nullptr},
    {"QvNone", "()V", nullptr, nullptr},
    {"QvInt32", "(I)V", "getData", "()I"},
    {"QvUint32", "(I)V", "getJniData", "()I"},
    {"QvInt64", "(J)V", "getData", "()J"},
    {"QvUint64", "(J)V", "getJniData", "()J"},
    {"QvFloat32", "(F)V", "getData", "()F"},
    {"QvFloat64", "(D)V", "getData", "()D"},
    {"QvString", "(Ljava/lang/String;)V", "getData", "()Ljava/lang/String;"},
    {"QvBinary", "([B)V", "getData", "()[B"},
    {"QvRsrcHandle", "(IIIII)V", "getData", "()[I"},
    {"QvStructuredData", kDataTypeArraySig, "getData", kGetDataTypesSig},
    {"QvStructuredByteString", "([Lcom/zyb/telk/util/QvSbsField;)V", nullptr, nullptr},
    {"QvInt32Array", "([I)V", "getJniData", "()[I"},
    {"QvUint32Array", "([I)V", "getJniData", "()[I"},
    {"QvInt64Array", "([J)V", "getJniData", "()[J"},
    {"QvUint64Array", "([J)V", "getJniData", "()[J"},
    {"QvFloat32Array", "([F)V", "getJniData", "()[F"},
    {"QvFloat64Array", "([D)V", "getJniData", "()[D"},
    {"QvArray", "(I[Lcom/zyb/telk/util/QvDataType;)V", "getData", kGetDataTypesSig},
    {"QvArray", "(I[Lcom/zyb/telk/util/QvDataType;)V", "getData", kGetDataTypesSig},
    {"QvArray", "(I[Lcom/zyb/telk/util/QvDataType;)V", "getData", kGetDataTypesSig},
    {"QvArray", "(I[Lcom/zyb/telk/util/QvDataType;)V", "getData", kGetDataTypesSig},
};

// A code that comes from a caller or a Java object has to pass this before it indexes kTypes. It
// shuts out the unknown code, whose row holds null pointers, and anything past the end of the
// table.
bool valid_type(int t) { return t > QV_UNKNOWN && t < QV_DATA_TYPE_COUNT; }

std::string util_class(const char* name) { return std::string(kUtil) + name; }

// Needs a code that valid_type accepts, because the row's class name is joined into a string
// without a null test.
jclass type_class(JNIEnv* env, const char* where, int t) {
    return find_class(env, where, util_class(kTypes[t].cls).c_str());
}

// The element class of a pointer array (19 to 22).
int element_type(int array_type) { return array_type - 11; }

// Offsets of the structured byte string's parts (qv_value.h).
constexpr size_t kSbsFirst = offsetof(qv_sbs_t, field1);
constexpr size_t kFieldHead = offsetof(qv_sbs_field_t, field_data);
// The code below copies headers as raw bytes and writes the total at offset 0 with the first field
// at offset 4, so a different struct layout has to stop the build here.
static_assert(kSbsFirst == 4 && kFieldHead == 4, "SBS headers are two 32-bit words");

// Works in two passes: the first walks the packed fields and records where each starts, the second
// builds the Java objects. No field object is created until the whole length has been checked. On
// failure it returns null.
jobject sbs_to_java(JNIEnv* env, const qv_sbs_t* sbs) {
    const char* where = "createQvDataType";
    const std::string field_name = util_class("QvSbsField");
    jclass fcls = find_class(env, where, field_name.c_str());
    if (fcls == nullptr) return nullptr;
    jmethodID fctor = find_ctor(env, where, fcls, field_name.c_str(), "(III[B)V");
    if (fctor == nullptr) return nullptr;
    // The fields, each a four-byte header and its data, fill `length` bytes.
    if (sbs->length < 0) {
        throw_cu(env, where, msg::kToJavaType);
        return nullptr;
    }
    // Field offsets below count from the first field, not from the start of the struct, because
    // the stored length leaves out its own four bytes.
    const auto* base = reinterpret_cast<const uint8_t*>(sbs) + kSbsFirst;
    const size_t total = static_cast<size_t>(sbs->length);
    // Start offsets of the fields, followed by a marker of the largest size_t once the walk ends
    // exactly on the total. With data lengths 2 and 3 the total is 6 + 7 = 13 and the list becomes
    // 0, 6, marker. With a total of 14 one byte is left over, the walk breaks off and no marker is
    // added.
    std::vector<size_t> starts;
    for (size_t at = 0; at < total;) {
        qv_sbs_field_t head;
        // Tested before the header is copied, which keeps the read inside the value and also keeps
        // the subtraction in the next test from wrapping below zero.
        if (total - at < kFieldHead) break;
        // Copied rather than read through a pointer, because a field after one of odd length
        // starts at an unaligned address.
        std::memcpy(&head, base + at, kFieldHead);
        // The sign is tested first, since a negative length cast to size_t would turn into a huge
        // number.
        if (head.field_length < 0 ||
            static_cast<size_t>(head.field_length) > total - at - kFieldHead)
            break;
        starts.push_back(at);
        // A field without data still moves the walk on by its four header bytes, so the loop ends.
        at += kFieldHead + static_cast<size_t>(head.field_length);
        if (at == total) starts.push_back(std::numeric_limits<size_t>::max());
    }
    // A total that the fields do not fill exactly is a cut value.
    if (total != 0 && (starts.empty() || starts.back() != std::numeric_limits<size_t>::max())) {
        // A total of zero does not come here: it is a valid byte string without fields and yields
        // an empty Java array.
        throw_cu(env, where, msg::kToJavaType);
        return nullptr;
    }
    // Takes the marker off, so that what remains is one offset per field and its size is the array
    // length.
    if (!starts.empty()) starts.pop_back();
    jobjectArray fields = env->NewObjectArray(static_cast<jsize>(starts.size()), fcls, nullptr);
    if (fields == nullptr) return nullptr;
    for (size_t i = 0; i < starts.size(); ++i) {
        qv_sbs_field_t head;
        // The header is read a second time because the first pass kept the offsets alone; its
        // length has already been checked against the total.
        std::memcpy(&head, base + starts[i], kFieldHead);
        jbyteArray data = env->NewByteArray(head.field_length);
        if (data == nullptr) return nullptr;
        env->SetByteArrayRegion(data, 0, head.field_length,
                                reinterpret_cast<const jbyte*>(base + starts[i] + kFieldHead));
        jobject f = env->NewObject(fcls, fctor, jint(head.field_length), jint(head.field_dtype),
                                   jint(head.field_sn), data);
        if (f == nullptr) return nullptr;
        env->SetObjectArrayElement(fields, static_cast<jsize>(i), f);
        // Both references are dropped in each round, so the number of live local references does
        // not grow with the number of fields.
        env->DeleteLocalRef(f);
        env->DeleteLocalRef(data);
    }
    jclass cls = type_class(env, where, QV_SBS_PTR);
    if (cls == nullptr) return nullptr;
    jmethodID ctor = find_ctor(env, where, cls, util_class(kTypes[QV_SBS_PTR].cls).c_str(),
                               kTypes[QV_SBS_PTR].ctor);
    return ctor == nullptr ? nullptr : env->NewObject(cls, ctor, fields);
}

// The reverse of sbs_to_java, also in two passes: the first reads and checks every field while
// adding up the size, the second packs them into one arena block. The block belongs to the arena,
// so the caller must not free it. Null means failure.
qv_sbs_t* sbs_to_native(JNIEnv* env, Arena& arena, jobject object) {
    const char* where = "createCQvValueT";
    const std::string name = util_class("QvStructuredByteString");
    jclass cls = env->GetObjectClass(object);
    jmethodID count_id = find_method(env, where, cls, name.c_str(), "getArrayLength", "()I");
    jmethodID total_id = find_method(env, where, cls, name.c_str(), "getTotalFieldLength", "()I");
    jmethodID len_id = find_method(env, where, cls, name.c_str(), "getFieldLength", "(I)I");
    jmethodID type_id = find_method(env, where, cls, name.c_str(), "getFieldDataType", "(I)I");
    jmethodID sn_id = find_method(env, where, cls, name.c_str(), "getFieldSerialNumber", "(I)I");
    jmethodID data_id = find_method(env, where, cls, name.c_str(), "getData", "(I)[B");
    if (!count_id || !total_id || !len_id || !type_id || !sn_id || !data_id) return nullptr;
    const jint count = env->CallIntMethod(object, count_id);
    if (env->ExceptionCheck()) return nullptr;
    const jint stated = env->CallIntMethod(object, total_id);
    if (env->ExceptionCheck()) return nullptr;
    struct Field {
        jint length, dtype, sn;
        jbyteArray data;
    };
    // The array references are kept between the passes, so the bytes copied later come from the
    // same arrays whose lengths were checked, without calling the getter twice.
    std::vector<Field> fields;
    // Two totals: sum counts data bytes alone, bytes adds a four-byte header for each field.
    // Lengths 2 and 3 give sum 5 and bytes 13. Both are 64 bits wide so that adding cannot
    // overflow before the limit is tested.
    int64_t sum = 0, bytes = 0;
    for (jint i = 0; i < count; ++i) {
        Field f{};
        f.length = env->CallIntMethod(object, len_id, i);
        if (env->ExceptionCheck()) return nullptr;
        f.dtype = env->CallIntMethod(object, type_id, i);
        if (env->ExceptionCheck()) return nullptr;
        f.sn = env->CallIntMethod(object, sn_id, i);
        if (env->ExceptionCheck()) return nullptr;
        f.data = static_cast<jbyteArray>(env->CallObjectMethod(object, data_id, i));
        if (env->ExceptionCheck()) return nullptr;
        // Each field's length must fit its 16 bits and its data.
        const jint have = f.data == nullptr ? 0 : env->GetArrayLength(f.data);
        // A Java array longer than the stated length is accepted and just its first bytes are
        // used; a shorter one is refused. A null array counts as zero bytes, so it passes with
        // length 0 alone. The limits on type and serial number make the narrowing casts in the
        // second pass lossless.
        if (f.length < 0 || f.length > std::numeric_limits<int16_t>::max() || f.length > have ||
            f.dtype < QV_SF_INT32 || f.dtype > QV_SF_BINARY || f.sn < -128 || f.sn > 127) {
            throw_cu(env, where, msg::kToNativeType);
            return nullptr;
        }
        sum += f.length;
        bytes += static_cast<int64_t>(kFieldHead) + f.length;
        fields.push_back(f);
    }
    // The Java object's own total must match the data bytes without headers, while the 32-bit
    // limit applies to the size with headers, since that is the number stored in the struct.
    if (sum != stated || bytes > std::numeric_limits<int32_t>::max()) {
        throw_cu(env, where, msg::kToNativeType);
        return nullptr;
    }
    auto* raw = static_cast<uint8_t*>(arena.alloc(kSbsFirst + static_cast<size_t>(bytes) + 8));
    const int32_t total = static_cast<int32_t>(bytes);
    // The stored length includes the field headers, which is what sbs_to_java expects when it
    // walks the value back.
    std::memcpy(raw, &total, sizeof total);
    size_t at = kSbsFirst;
    for (const Field& f : fields) {
        qv_sbs_field_t head{};
        head.field_length = static_cast<int16_t>(f.length);
        head.field_dtype = static_cast<int8_t>(f.dtype);
        head.field_sn = static_cast<int8_t>(f.sn);
        std::memcpy(raw + at, &head, kFieldHead);
        // Skipping empty fields also keeps a null array out of the JNI call, since a null array
        // passes the checks with length 0 alone.
        if (f.length > 0)
            env->GetByteArrayRegion(f.data, 0, f.length,
                                    reinterpret_cast<jbyte*>(raw + at + kFieldHead));
        at += kFieldHead + static_cast<size_t>(f.length);
        if (f.data != nullptr) env->DeleteLocalRef(f.data);
    }
    return reinterpret_cast<qv_sbs_t*>(raw);
}

// A primitive Java array from the 8-byte slots of a numeric qv_array_t.
jobject numeric_to_java(JNIEnv* env, jclass cls, jmethodID ctor, int t, const qv_array_t* a) {
    const jsize n = static_cast<jsize>(a->element_count);
    jarray arr = nullptr;
    switch (t) {
        case QV_INT32_ARRAY:
        case QV_UINT32_ARRAY: {
            std::vector<jint> v(a->element_count);
            // Unsigned elements are read through the signed member too; the bits stay as they are
            // and the Java class chosen by the caller gives them their meaning.
            for (jsize i = 0; i < n; ++i) v[i] = a->elements[i].val_int32;
            jintArray x = env->NewIntArray(n);
            if (x) env->SetIntArrayRegion(x, 0, n, v.data());
            arr = x;
            break;
        }
        case QV_INT64_ARRAY:
        case QV_UINT64_ARRAY: {
            std::vector<jlong> v(a->element_count);
            for (jsize i = 0; i < n; ++i) v[i] = a->elements[i].val_int64;
            jlongArray x = env->NewLongArray(n);
            if (x) env->SetLongArrayRegion(x, 0, n, v.data());
            arr = x;
            break;
        }
        case QV_FLOAT32_ARRAY: {
            std::vector<jfloat> v(a->element_count);
            for (jsize i = 0; i < n; ++i) v[i] = a->elements[i].val_float32;
            jfloatArray x = env->NewFloatArray(n);
            if (x) env->SetFloatArrayRegion(x, 0, n, v.data());
            arr = x;
            break;
        }
        // Float64 is what remains of the codes the caller lets through, so a new numeric array
        // type needs a case of its own above.
        default: {
            std::vector<jdouble> v(a->element_count);
            for (jsize i = 0; i < n; ++i) v[i] = a->elements[i].val_float64;
            jdoubleArray x = env->NewDoubleArray(n);
            if (x) env->SetDoubleArrayRegion(x, 0, n, v.data());
            arr = x;
            break;
        }
    }
    // A null array here means that the allocation failed, not that the value was empty: zero
    // elements give a Java array of length zero.
    return arr == nullptr ? nullptr : env->NewObject(cls, ctor, arr);
}

// The slots of a numeric qv_array_t from a primitive Java array.
qv_array_t* numeric_to_native(JNIEnv* env, Arena& arena, int t, jarray arr) {
    const jsize n = arr == nullptr ? 0 : env->GetArrayLength(arr);
    auto* a = static_cast<qv_array_t*>(
        arena.alloc(offsetof(qv_array_t, elements) + sizeof(qv_value_t) * size_t(n ? n : 1)));
    a->element_count = static_cast<uint32_t>(n);
    if (n == 0) return a;
    switch (t) {
        case QV_INT32_ARRAY:
        case QV_UINT32_ARRAY: {
            std::vector<jint> v(static_cast<size_t>(n));
            env->GetIntArrayRegion(static_cast<jintArray>(arr), 0, n, v.data());
            for (jsize i = 0; i < n; ++i) a->elements[i].val_int32 = v[i];
            break;
        }
        case QV_INT64_ARRAY:
        case QV_UINT64_ARRAY: {
            std::vector<jlong> v(static_cast<size_t>(n));
            env->GetLongArrayRegion(static_cast<jlongArray>(arr), 0, n, v.data());
            for (jsize i = 0; i < n; ++i) a->elements[i].val_int64 = v[i];
            break;
        }
        case QV_FLOAT32_ARRAY: {
            std::vector<jfloat> v(static_cast<size_t>(n));
            env->GetFloatArrayRegion(static_cast<jfloatArray>(arr), 0, n, v.data());
            for (jsize i = 0; i < n; ++i) a->elements[i].val_float32 = v[i];
            break;
        }
        default: {
            std::vector<jdouble> v(static_cast<size_t>(n));
            env->GetDoubleArrayRegion(static_cast<jdoubleArray>(arr), 0, n, v.data());
            for (jsize i = 0; i < n; ++i) a->elements[i].val_float64 = v[i];
            break;
        }
    }
    return a;
}

// The Java array class a getter must return, to refuse a wrong-typed one.
const char* primitive_array_sig(int t) {
    switch (t) {
        case QV_INT32_ARRAY:
        case QV_UINT32_ARRAY:
            return "[I";
        case QV_INT64_ARRAY:
        case QV_UINT64_ARRAY:
            return "[J";
        case QV_FLOAT32_ARRAY:
            return "[F";
        default:
            return "[D";
    }
}

// Reached through createQvDataType, and nested elements go back through that function, so each
// gets its own framed call. A null result has two meanings, a null pointer value or a failure, and
// a pending exception tells them apart.
jobject to_java(JNIEnv* env, qv_data_type_t type, const qv_value_t& value) {
    const char* where = "createQvDataType";
    if (!valid_type(type)) {
        throw_cu(env, where, msg::kToJavaType);
        return nullptr;
    }
    // Pointer types: no value, no object.
    if (type >= QV_CHAR_PTR && value.ptr_char == nullptr) return nullptr;
    // Leaves before the general lookup because createQvRsrcHandle finds the class and constructor
    // itself.
    if (type == QV_RSRC_HANDLE_PTR) return createQvRsrcHandle(env, value.ptr_rsrc_handle);
    if (type == QV_SD_PTR) {
        // Inside a value, structured data of no elements is an empty array.
        jclass base = find_class(env, where, kDataTypeClass);
        if (base == nullptr) return nullptr;
        const qv_structured_data_t* sd = value.ptr_sd;
        jobjectArray arr = env->NewObjectArray(jsize(sd->element_count), base, nullptr);
        if (arr == nullptr) return nullptr;
        for (uint32_t i = 0; i < sd->element_count; ++i) {
            jobject e = createQvDataType(env, sd->elements[i].data_type, sd->elements[i].value);
            // The exception is tested instead of the result, since an element with a null pointer
            // legitimately converts to null and is stored as such.
            if (env->ExceptionCheck()) return nullptr;
            env->SetObjectArrayElement(arr, jsize(i), e);
            if (e) env->DeleteLocalRef(e);
        }
        jclass cls = type_class(env, where, QV_SD_PTR);
        if (cls == nullptr) return nullptr;
        jmethodID ctor = find_ctor(env, where, cls, "QvStructuredData", kDataTypeArraySig);
        return ctor == nullptr ? nullptr : env->NewObject(cls, ctor, arr);
    }
    if (type == QV_SBS_PTR) return sbs_to_java(env, value.ptr_sbs);
    jclass cls = type_class(env, where, type);
    if (cls == nullptr) return nullptr;
    jmethodID ctor =
        find_ctor(env, where, cls, util_class(kTypes[type].cls).c_str(), kTypes[type].ctor);
    if (ctor == nullptr) return nullptr;
    switch (type) {
        case QV_NONE:
            return env->NewObject(cls, ctor);
        case QV_INT32:
        case QV_UINT32:
            return env->NewObject(cls, ctor, jint(value.val_int32));
        case QV_INT64:
        case QV_UINT64:
            return env->NewObject(cls, ctor, jlong(value.val_int64));
        case QV_FLOAT32:
            return env->NewObject(cls, ctor, jfloat(value.val_float32));
        case QV_FLOAT64:
            return env->NewObject(cls, ctor, jdouble(value.val_float64));
        case QV_CHAR_PTR: {
            jstring s = env->NewStringUTF(value.ptr_char);
            return s == nullptr ? nullptr : env->NewObject(cls, ctor, s);
        }
        case QV_BINARY_PTR: {
            const qv_binary_t* b = value.ptr_binary;
            jbyteArray bytes = env->NewByteArray(jsize(b->length));
            if (bytes == nullptr) return nullptr;
            env->SetByteArrayRegion(bytes, 0, jsize(b->length),
                                    reinterpret_cast<const jbyte*>(b->data));
            return env->NewObject(cls, ctor, bytes);
        }
        default:
            break;
    }
    // The codes left at this point are the arrays, 13 to 22; the scalars, strings, binaries,
    // handles and both structured kinds have returned above.
    const qv_array_t* a = value.ptr_array;
    if (type <= QV_FLOAT64_ARRAY) return numeric_to_java(env, cls, ctor, type, a);
    // Slots of a pointer array carry no type of their own, so every one is converted with the type
    // derived from the array's code. For code 20 that is 9, binary.
    const int et = element_type(type);
    jclass ecls = type_class(env, where, et);
    if (ecls == nullptr) return nullptr;
    jobjectArray arr = env->NewObjectArray(jsize(a->element_count), ecls, nullptr);
    if (arr == nullptr) return nullptr;
    for (uint32_t i = 0; i < a->element_count; ++i) {
        jobject e = createQvDataType(env, qv_data_type_t(et), a->elements[i]);
        if (env->ExceptionCheck()) return nullptr;
        env->SetObjectArrayElement(arr, jsize(i), e);
        if (e) env->DeleteLocalRef(e);
    }
    // The array's own code is passed, not the element's, because the same QvArray class stands for
    // four different array types.
    return env->NewObject(cls, ctor, jint(type), arr);
}

}  // namespace

// The entry for native to Java. Null without an exception means the value was a null pointer; an
// invalid type code raises an exception.
jobject createQvDataType(JNIEnv* env, qv_data_type_t type, const qv_value_t& value) {
    return framed(env, [&] { return to_java(env, type, value); });
}

// Converts one Java value, calling itself for the elements of structured data and pointer arrays.
// Pointers stored in value refer to arena memory and live as long as the arena. A null object
// succeeds and leaves value and type as the caller set them, so callers must prepare both. False
// means failure, and value must then not be used.
bool createCQvValueT(JNIEnv* env, Arena& arena, jobject object, qv_value_t* value,
                     qv_data_type_t* type) {
    const char* where = "createCQvValueT";
    if (object == nullptr) return true;
    LocalFrame frame(env);
    jclass base = find_class(env, where, kDataTypeClass);
    if (base == nullptr) return false;
    if (!env->IsInstanceOf(object, base)) {
        throw_cu(env, where, msg::kToNativeType);
        return false;
    }
    // Looked up on the base class, since the object's concrete class is not known until its code
    // has been read.
    jmethodID get_type = find_method(env, where, base, kDataTypeClass, "getType", "()I");
    if (get_type == nullptr) return false;
    const jint t = env->CallIntMethod(object, get_type);
    if (env->ExceptionCheck()) return false;
    *type = qv_data_type_t(valid_type(t) ? t : QV_UNKNOWN);
    if (!valid_type(t)) {
        throw_cu(env, where, msg::kToNativeType);
        return false;
    }
    // Returns early because the table has no getter for this type, so the general lookup below
    // would have no name to search for.
    if (t == QV_NONE) {
        std::memset(value, 0, sizeof *value);
        return true;
    }
    // Also without a getter in the table: its fields are read one at a time through methods that
    // take an index.
    if (t == QV_SBS_PTR) {
        jclass sbs = type_class(env, where, QV_SBS_PTR);
        if (sbs == nullptr) return false;
        if (!env->IsInstanceOf(object, sbs)) {
            throw_cu(env, where, msg::kToNativeType);
            return false;
        }
        value->ptr_sbs = sbs_to_native(env, arena, object);
        return value->ptr_sbs != nullptr;
    }
    // The object must be of the class its code names (a QvString claiming
    // to be an int32 is refused, not read through the wrong method).
    jclass cls = type_class(env, where, t);
    if (cls == nullptr) return false;
    if (!env->IsInstanceOf(object, cls)) {
        throw_cu(env, where, msg::kToNativeType);
        return false;
    }
    const std::string cname = util_class(kTypes[t].cls);
    jmethodID get =
        find_method(env, where, cls, cname.c_str(), kTypes[t].getter, kTypes[t].getter_sig);
    if (get == nullptr) return false;
    switch (t) {
        case QV_INT32:
        case QV_UINT32:
            // Stored before the exception test, so after a false return this number means nothing.
            value->val_int32 = env->CallIntMethod(object, get);
            return !env->ExceptionCheck();
        case QV_INT64:
        case QV_UINT64:
            value->val_int64 = env->CallLongMethod(object, get);
            return !env->ExceptionCheck();
        case QV_FLOAT32:
            value->val_float32 = env->CallFloatMethod(object, get);
            return !env->ExceptionCheck();
        case QV_FLOAT64:
            value->val_float64 = env->CallDoubleMethod(object, get);
            return !env->ExceptionCheck();
        default:
            break;
    }
    jobject data = env->CallObjectMethod(object, get);
    if (env->ExceptionCheck()) return false;
    switch (t) {
        case QV_CHAR_PTR:
            value->ptr_char = arena.utf8(env, static_cast<jstring>(data));
            return true;
        case QV_BINARY_PTR: {
            auto arr = static_cast<jbyteArray>(data);
            // A null array becomes a binary of length 0, not a null pointer. Converted back, it is
            // therefore a QvBinary with an empty array and not a null object.
            const jsize n = arr == nullptr ? 0 : env->GetArrayLength(arr);
            auto* b = static_cast<qv_binary_t*>(
                arena.alloc(offsetof(qv_binary_t, data) + size_t(n ? n : 1)));
            b->length = uint32_t(n);
            if (n > 0) env->GetByteArrayRegion(arr, 0, n, reinterpret_cast<jbyte*>(b->data));
            value->ptr_binary = b;
            return true;
        }
        case QV_RSRC_HANDLE_PTR: {
            auto* h = static_cast<qv_resource_handle_t*>(arena.alloc(sizeof(qv_resource_handle_t)));
            *h = createCQvRsrcHandle(env, static_cast<jintArray>(data));
            value->ptr_rsrc_handle = h;
            return true;
        }
        case QV_SD_PTR: {
            auto arr = static_cast<jobjectArray>(data);
            const jsize n = arr == nullptr ? 0 : env->GetArrayLength(arr);
            auto* sd = static_cast<qv_structured_data_t*>(
                arena.alloc(offsetof(qv_structured_data_t, elements) +
                            sizeof(qv_structured_data_element_t) * size_t(n ? n : 1)));
            sd->element_count = uint32_t(n);
            for (jsize i = 0; i < n; ++i) {
                jobject e = env->GetObjectArrayElement(arr, i);
                // The result is kept in a variable so that the element's reference is dropped on
                // both paths. Elements of structured data each store their own type, so types may
                // be mixed.
                const bool ok = createCQvValueT(env, arena, e, &sd->elements[i].value,
                                                &sd->elements[i].data_type);
                if (e) env->DeleteLocalRef(e);
                if (!ok) return false;
            }
            // Set once all elements have converted, so a failed element leaves the caller's
            // pointer as it was.
            value->ptr_sd = sd;
            return true;
        }
        default:
            break;
    }
    // Codes 13 to 18 hold primitives and are copied in bulk; the pointer arrays, 19 to 22, go on
    // to the loop below and are converted element by element.
    if (t <= QV_FLOAT64_ARRAY) {
        // A getter of another array type is refused, not read as this one.
        jclass want = env->FindClass(primitive_array_sig(t));
        if (data != nullptr && (want == nullptr || !env->IsInstanceOf(data, want))) {
            throw_cu(env, where, msg::kToNativeType);
            return false;
        }
        value->ptr_array = numeric_to_native(env, arena, t, static_cast<jarray>(data));
        return true;
    }
    auto arr = static_cast<jobjectArray>(data);
    const jsize n = arr == nullptr ? 0 : env->GetArrayLength(arr);
    auto* a = static_cast<qv_array_t*>(
        arena.alloc(offsetof(qv_array_t, elements) + sizeof(qv_value_t) * size_t(n ? n : 1)));
    a->element_count = uint32_t(n);
    jclass ecls = type_class(env, where, element_type(t));
    if (ecls == nullptr) return false;
    for (jsize i = 0; i < n; ++i) {
        jobject e = env->GetObjectArrayElement(arr, i);
        // Every element is of the array's base type.
        if (e != nullptr && !env->IsInstanceOf(e, ecls)) {
            throw_cu(env, where, msg::kToNativeType);
            return false;
        }
        // The slots have no place for a type: the array's code implies it, and the class test
        // above has already held the element to it.
        qv_data_type_t ignored = QV_UNKNOWN;
        const bool ok = createCQvValueT(env, arena, e, &a->elements[i], &ignored);
        if (e) env->DeleteLocalRef(e);
        if (!ok) return false;
    }
    value->ptr_array = a;
    return true;
}

// For a record passed on its own, not inside a value. A null array gives null, an empty one a
// struct with a count of 0. A failing element stops the loop but the struct is still returned with
// its full count, so callers must look for a pending exception before using it.
qv_structured_data_t* createCQvStructuredData(JNIEnv* env, Arena& arena, jobjectArray array) {
    if (array == nullptr) return nullptr;
    const jsize n = env->GetArrayLength(array);
    auto* sd = static_cast<qv_structured_data_t*>(
        arena.alloc(offsetof(qv_structured_data_t, elements) +
                    sizeof(qv_structured_data_element_t) * size_t(n ? n : 1)));
    sd->element_count = uint32_t(n);
    for (jsize i = 0; i < n; ++i) {
        jobject e = env->GetObjectArrayElement(array, i);
        const bool ok =
            createCQvValueT(env, arena, e, &sd->elements[i].value, &sd->elements[i].data_type);
        if (e) env->DeleteLocalRef(e);
        if (!ok) break;
    }
    return sd;
}

// Zero elements give null here, whereas structured data nested inside a value becomes an object
// with an empty array. Use createQvDataType directly where that difference matters.
jobject createQvStructuredData(JNIEnv* env, const qv_structured_data_t* sd) {
    if (sd == nullptr || sd->element_count == 0) return nullptr;
    qv_value_t v{};
    // The cast is needed because the value type holds a plain pointer; the conversion only reads
    // through it.
    v.ptr_sd = const_cast<qv_structured_data_t*>(sd);
    return createQvDataType(env, QV_SD_PTR, v);
}

// The ints are the header followed by the four id words, the order createQvRsrcHandle passes to
// the Java constructor. A null array gives an all-zero handle. A length other than 5 is logged if
// a text was supplied and raises no exception; of seven ints the first five are used.
qv_resource_handle_t createCQvRsrcHandle(JNIEnv* env, jintArray ints, const char* where,
                                         const char* size_diag) {
    qv_resource_handle_t h{};
    if (ints == nullptr) return h;
    const jsize n = env->GetArrayLength(ints);
    if (n != 5 && size_diag != nullptr) JAVAMON_DEBUG("%s", size_diag);
    (void)where;
    // Only a whole handle is read; a shorter array gives the null handle.
    if (n < 5) return h;
    jint w[5];
    env->GetIntArrayRegion(ints, 0, 5, w);
    h.header = uint32_t(w[0]);
    h.id.id1 = uint32_t(w[1]);
    h.id.id2 = uint32_t(w[2]);
    h.id.id3 = uint32_t(w[3]);
    h.id.id4 = uint32_t(w[4]);
    return h;
}

std::vector<qv_resource_handle_t> createCQvRsrcHandleList(JNIEnv* env, jintArray ints) {
    std::vector<qv_resource_handle_t> out;
    if (ints == nullptr) return out;
    // Whole handles alone are counted: 12 ints give 2 handles and the last two ints are ignored.
    // Fewer than five give an empty list.
    const jsize n = env->GetArrayLength(ints) / 5;
    if (n == 0) return out;
    std::vector<jint> w(size_t(n) * 5);
    env->GetIntArrayRegion(ints, 0, n * 5, w.data());
    out.resize(size_t(n));
    for (jsize i = 0; i < n; ++i) {
        // Handle i starts at int i * 5, so the second one takes its header from index 5 and its id
        // words from 6 to 9.
        out[i].header = uint32_t(w[i * 5]);
        out[i].id = {uint32_t(w[i * 5 + 1]), uint32_t(w[i * 5 + 2]), uint32_t(w[i * 5 + 3]),
                     uint32_t(w[i * 5 + 4])};
    }
    return out;
}

// A null handle pointer gives null without an exception. An all-zero handle is not treated as null
// and becomes an object.
jobject createQvRsrcHandle(JNIEnv* env, const qv_resource_handle_t* h) {
    const char* where = "createQvRsrcHandle";
    if (h == nullptr) return nullptr;
    return framed(env, [&]() -> jobject {
        jclass cls = find_class(env, where, "com/zyb/telk/util/QvRsrcHandle");
        if (cls == nullptr) return nullptr;
        jmethodID ctor = find_ctor(env, where, cls, "com/zyb/telk/util/QvRsrcHandle", "(IIIII)V");
        if (ctor == nullptr) return nullptr;
        return env->NewObject(cls, ctor, jint(h->header), jint(h->id.id1), jint(h->id.id2),
                              jint(h->id.id3), jint(h->id.id4));
    });
}

jobjectArray createQvRsrcHandleArray(JNIEnv* env, const qv_resource_handle_t* h, uint32_t count) {
    const char* where = "createQvRsrcHandleArray";
    if (h == nullptr || count == 0) return nullptr;
    return static_cast<jobjectArray>(framed(env, [&]() -> jobject {
        jclass cls = find_class(env, where, "com/zyb/telk/util/QvRsrcHandle");
        if (cls == nullptr) return nullptr;
        jobjectArray arr = env->NewObjectArray(jsize(count), cls, nullptr);
        if (arr == nullptr) return nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            jobject e = createQvRsrcHandle(env, &h[i]);
            // The address passed is never null here, so a null result can only be a failure and
            // there is no need to ask for the exception.
            if (e == nullptr) return nullptr;
            env->SetObjectArrayElement(arr, jsize(i), e);
            env->DeleteLocalRef(e);
        }
        return arr;
    }));
}

// Count is set to the full array length before any entry is converted, and failures return the
// partly filled array. A non-null result is thus no sign of success: callers must test for a
// pending exception. A null Java array gives null and a count of 0.
mc_attribute_t* createCMcAttributeArray(JNIEnv* env, Arena& arena, jobjectArray array,
                                        uint32_t* count) {
    const char* where = "createCMcAttributeValue";
    constexpr char kAttr[] = "com/zyb/telk/rmcjni/McAttribute";
    *count = 0;
    if (array == nullptr) return nullptr;
    LocalFrame frame(env);
    const jsize n = env->GetArrayLength(array);
    auto* out =
        static_cast<mc_attribute_t*>(arena.alloc(sizeof(mc_attribute_t) * size_t(n ? n : 1)));
    *count = uint32_t(n);
    jclass cls = find_class(env, where, kAttr);
    if (cls == nullptr) return out;
    jmethodID get_type = find_method(env, where, cls, kAttr, "getType", "()I");
    if (!get_type) return out;
    jmethodID get_name = find_method(env, where, cls, kAttr, "getName", "()Ljava/lang/String;");
    if (!get_name) return out;
    jmethodID get_id = find_method(env, where, cls, kAttr, "getId", "()I");
    if (!get_id) return out;
    jmethodID get_value =
        find_method(env, where, cls, kAttr, "getValue", "()Lcom/zyb/telk/util/QvDataType;");
    if (!get_value) return out;
    for (jsize i = 0; i < n; ++i) {
        jobject a = env->GetObjectArrayElement(array, i);
        if (a == nullptr) continue;  // a zero entry
        if (!env->IsInstanceOf(a, cls)) {
            throw_cu(env, where, msg::kToNativeType);
            return out;
        }
        mc_attribute_t& e = out[i];
        const jint t = env->CallIntMethod(a, get_type);
        if (env->ExceptionCheck()) return out;
        auto name = static_cast<jstring>(env->CallObjectMethod(a, get_name));
        if (env->ExceptionCheck()) return out;
        e.mc_at_id = env->CallIntMethod(a, get_id);
        if (env->ExceptionCheck()) return out;
        jobject v = env->CallObjectMethod(a, get_value);
        if (env->ExceptionCheck()) return out;
        e.mc_at_dtype = qv_data_type_t(t);
        // A missing name becomes a single space held in a string literal, while other names lie in
        // the arena. The text must therefore be neither written to nor freed through this pointer.
        e.mc_at_name = name == nullptr ? const_cast<char*>(" ") : arena.utf8(env, name);
        // Starts as the attribute's declared type and is overwritten with the value's own type by
        // the conversion. An attribute declared int32 whose value reports uint32 is refused,
        // although both are the same width.
        qv_data_type_t vt = qv_data_type_t(t);
        if (v != nullptr && !createCQvValueT(env, arena, v, &e.mc_at_value, &vt)) return out;
        // The attribute's type must be that of its value.
        if (v != nullptr && vt != e.mc_at_dtype) {
            throw_cu(env, where, msg::kToNativeType);
            return out;
        }
        if (name) env->DeleteLocalRef(name);
        if (v) env->DeleteLocalRef(v);
        env->DeleteLocalRef(a);
    }
    return out;
}

// The Java constructor takes no type code, so the type reaches Java through the value object
// alone. If the value is a null pointer, the attribute is built with a null value.
jobject createJMcAttributeValue(JNIEnv* env, const mc_attribute_t& a) {
    const char* where = "createJMcAttributeValue";
    constexpr char kAttr[] = "com/zyb/telk/rmcjni/McAttribute";
    return framed(env, [&]() -> jobject {
        jclass cls = find_class(env, where, kAttr);
        if (cls == nullptr) return nullptr;
        jmethodID ctor = find_ctor(env, where, cls, kAttr,
                                   "(Ljava/lang/String;ILcom/zyb/telk/util/QvDataType;)V");
        if (ctor == nullptr) return nullptr;
        jstring name = createJString(env, a.mc_at_name);
        jobject v = createQvDataType(env, a.mc_at_dtype, a.mc_at_value);
        // Must come before NewObject, which may not be called while an exception is pending. The
        // value itself cannot serve as the test, since null is also a valid result.
        if (env->ExceptionCheck()) return nullptr;
        return env->NewObject(cls, ctor, name, jint(a.mc_at_id), v);
    });
}

// A null pointer or a count of zero gives null, not an empty array, so Java callers need to expect
// null for no attributes.
jobjectArray createJMcAttributeArray(JNIEnv* env, const mc_attribute_t* a, uint32_t count) {
    const char* where = "createJMcAttributeArray";
    if (a == nullptr || count == 0) return nullptr;
    return static_cast<jobjectArray>(framed(env, [&]() -> jobject {
        jclass cls = find_class(env, where, "com/zyb/telk/rmcjni/McAttribute");
        if (cls == nullptr) return nullptr;
        jobjectArray arr = env->NewObjectArray(jsize(count), cls, nullptr);
        if (arr == nullptr) return nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            jobject e = createJMcAttributeValue(env, a[i]);
            if (env->ExceptionCheck()) return nullptr;
            env->SetObjectArrayElement(arr, jsize(i), e);
            if (e) env->DeleteLocalRef(e);
        }
        return arr;
    }));
}

char** createCStringArray(JNIEnv* env, Arena& arena, jobjectArray array, uint32_t* count) {
    *count = 0;
    if (array == nullptr) return nullptr;
    jclass str = env->FindClass("java/lang/String");
    const jsize n = env->GetArrayLength(array);
    auto** out = static_cast<char**>(arena.alloc(sizeof(char*) * size_t(n ? n : 1)));
    for (jsize i = 0; i < n; ++i) {
        jobject s = env->GetObjectArrayElement(array, i);
        // Null entries and objects that are not strings are passed over without an exception.
        // Their slots stay as the arena handed them out and still count, so index i means the same
        // entry on both sides.
        if (s != nullptr && env->IsInstanceOf(s, str))
            out[i] = arena.utf8(env, static_cast<jstring>(s));
        if (s) env->DeleteLocalRef(s);
    }
    env->DeleteLocalRef(str);
    *count = uint32_t(n);
    return out;
}

// Maps an array code to its element code: 13 becomes 2, int32, and 22 becomes 11, structured data.
// Codes outside the array range come back unchanged, including both structured kinds.
qv_data_type_t getBaseType(qv_data_type_t type) {
    if (type >= QV_INT32_ARRAY && type <= QV_SD_PTR_ARRAY) return qv_data_type_t(type - 11);
    return type;
}

// For an array type, value must be a single element taken from the array, not the value holding
// the array pointer, because it is read as the base type. Scalars and strings convert as they are.
jobject createBaseValue(JNIEnv* env, qv_data_type_t type, const qv_value_t& value) {
    const bool array = type >= QV_INT32_ARRAY && type <= QV_SD_PTR_ARRAY;
    const qv_data_type_t base = getBaseType(type);
    if (base == QV_UNKNOWN || base > QV_SD_PTR_ARRAY) return nullptr;
    // Binaries, handles and structured data are converted here solely as elements of an array;
    // given by themselves they yield null without an exception.
    if (!array && base >= QV_BINARY_PTR) return nullptr;
    if (base == QV_SBS_PTR) return nullptr;
    return createQvDataType(env, base, value);
}

}  // namespace javamon
