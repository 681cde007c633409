package com.zyb.telk.util;

public class QvFloat32Array extends QvDataType {
    private final float[] data;
    public QvFloat32Array(float[] data) { this.data = data; }
    public int getType() { return 17; }
    public float[] getJniData() { return data; }
    public String toString() { return "QvFloat32Array" + java.util.Arrays.toString(data); }
}
