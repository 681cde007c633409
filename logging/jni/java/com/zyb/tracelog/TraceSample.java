package com.zyb.tracelog;

/**
 * Sends the records the native bridge is checked with: each argument set
 * stands for one call, so a test can compare the trace file line by line.
 */
public class TraceSample {
    public static void main(String[] args) {
        JNITraceit t = new JNITraceit();
        char[] data = {1, 2, 0x1ff, 'A'};
        int rc = 0;
        // Time stamp 5 s 61 ms, null host, percent sign in the message.
        rc |= t.Traceit(8, (byte) 4, "7040 ABC", 0x21003112, (byte) 7, "JAVA APP", "Sample.java",
                "1.2", 42, null, 0x1234L, 5061L, 0xabcL, 4, data, "50% done %s %n");
        // 61 ms, data length larger than the array, no message.
        rc |= t.Traceit(1, (byte) 0, null, 0, (byte) 0, null, null, null, 0, "host one", 0L, 61L,
                0L, 100, data, null);
        // Negative data length: no data.
        rc |= t.Traceit(2, (byte) 0, "e", 0, (byte) 0, "VNM", "f", "v", 1, "h", 0L, 0L, 0L, -5,
                data, "neg");
        System.out.println("rc=" + rc);
    }
}
