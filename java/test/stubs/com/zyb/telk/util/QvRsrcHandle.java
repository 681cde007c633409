package com.zyb.telk.util;

public class QvRsrcHandle extends QvDataType {
    private final int[] words;
    public QvRsrcHandle(int header, int id1, int id2, int id3, int id4) {
        words = new int[] {header, id1, id2, id3, id4};
    }
    public int getType() { return 10; }
    public int[] getData() { return words.clone(); }
    public String toString() { return "QvRsrcHandle" + java.util.Arrays.toString(words); }
}
