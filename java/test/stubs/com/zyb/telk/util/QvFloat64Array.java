package com.zyb.telk.util;

public class QvFloat64Array extends QvDataType {
    private final double[] data;
    public QvFloat64Array(double[] data) { this.data = data; }
    public int getType() { return 18; }
    public double[] getJniData() { return data; }
    public String toString() { return "QvFloat64Array" + java.util.Arrays.toString(data); }
}
