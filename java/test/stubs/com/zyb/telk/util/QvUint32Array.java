package com.zyb.telk.util;

public class QvUint32Array extends QvDataType {
    private final int[] data;
    public QvUint32Array(int[] data) { this.data = data; }
    public int getType() { return 14; }
    public int[] getJniData() { return data; }
    public String toString() { return "QvUint32Array" + java.util.Arrays.toString(data); }
}
