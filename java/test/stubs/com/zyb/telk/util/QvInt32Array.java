package com.zyb.telk.util;

public class QvInt32Array extends QvDataType {
    private final int[] data;
    public QvInt32Array(int[] data) { this.data = data; }
    public int getType() { return 13; }
    public int[] getJniData() { return data; }
    public String toString() { return "QvInt32Array" + java.util.Arrays.toString(data); }
}
