package com.zyb.telk.util;

public class QvRsrcHandle extends QvDataType {
    private final int[] words;
    /** Stand-in only: run by each new handle (a test's Java code inside a native's conversion). */
    public static volatile Runnable onNew;
    public QvRsrcHandle(int header, int id1, int id2, int id3, int id4) {
        words = new int[] {header, id1, id2, id3, id4};
        Runnable r = onNew;
        if (r != null) r.run();
    }
    public int getType() { return 10; }
    public int[] getData() { return words.clone(); }
    public String toString() { return "QvRsrcHandle" + java.util.Arrays.toString(words); }
}
