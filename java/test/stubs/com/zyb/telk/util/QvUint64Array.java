package com.zyb.telk.util;

public class QvUint64Array extends QvDataType {
    private final long[] data;
    public QvUint64Array(long[] data) { this.data = data; }
    public int getType() { return 16; }
    public long[] getJniData() { return data; }
    public String toString() { return "QvUint64Array" + java.util.Arrays.toString(data); }
}
