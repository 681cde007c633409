package com.zyb.telk.util;

public class QvStructuredByteString extends QvDataType {
    private final QvSbsField[] fields;
    private int totalOverride = -1;
    public QvStructuredByteString(QvSbsField[] fields) { this.fields = fields; }
    /** Stand-in only: a total length that disagrees with the fields. */
    public QvStructuredByteString withTotal(int total) { totalOverride = total; return this; }
    public int getType() { return 12; }
    public QvSbsField[] getFields() { return fields; }
    public int getArrayLength() { return fields == null ? 0 : fields.length; }
    public int getTotalFieldLength() {
        if (totalOverride >= 0) return totalOverride;
        int n = 0;
        for (QvSbsField f : fields) n += f.length;
        return n;
    }
    public int getFieldLength(int i) { return fields[i].length; }
    public int getFieldDataType(int i) { return fields[i].dataType; }
    public int getFieldSerialNumber(int i) { return fields[i].serial; }
    public byte[] getData(int i) { return fields[i].data; }
}
