import com.zyb.telk.rmcjni.*;
import com.zyb.telk.util.*;

/** The test library's natives over libjavamon's conversions and builders. */
public class Probe {
    public static native QvDataType roundTrip(QvDataType v);
    public static native long[] nativeBits(QvDataType v);
    public static native QvDataType fromNative(int type, int which);
    public static native QvDataType structuredData(int empty);
    public static native QvDataType baseValue(int type);
    public static native McRegRsp regRsp(int id);
    public static native McErrNum errNum(int type);
    public static native McQdefValidValsRsp validVals(int dataType);
    public static native McQdefPAttrRsp pattr();
    public static native McQdefDAttrRsp dattr();
    public static native McEnumResourcesRsp emptyEnum();
    public static native String attributeName(McAttribute a);
}
