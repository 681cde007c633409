package com.zyb.telk.util;

public class QvInt64Array extends QvDataType {
    private final long[] data;
    public QvInt64Array(long[] data) { this.data = data; }
    public int getType() { return 15; }
    public long[] getJniData() { return data; }
    public String toString() { return "QvInt64Array" + java.util.Arrays.toString(data); }
}
