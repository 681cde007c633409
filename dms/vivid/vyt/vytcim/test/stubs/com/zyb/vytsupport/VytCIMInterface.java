package com.zyb.vytsupport;

import java.nio.file.*;
import java.util.*;

/**
 * Stand-in for the console's CIM interface: each list answers the lines of
 * the fixture file that start with its key ("cec NAME", "partition NAME",
 * "active NAME"); a line "throw KEY" makes that call throw, "empty KEY"
 * makes it return an empty array.  setKeyOnCEC records its call and
 * returns the key length plus one.
 */
public class VytCIMInterface {
    static final Path FIXTURE = Paths.get("/var/qv/vytcim.fixture");
    static final Path CALLS = Paths.get("/var/qv/vytcim.calls");

    static List<String> lines() {
        try {
            return Files.readAllLines(FIXTURE);
        } catch (Exception e) {
            return new ArrayList<>();
        }
    }

    static String[] answer(String key) {
        List<String> out = new ArrayList<>();
        for (String l : lines()) {
            if (l.equals("throw " + key)) throw new IllegalStateException(key + " refused");
            if (l.equals("empty " + key)) return new String[0];
            if (l.startsWith(key + " ")) out.add(l.substring(key.length() + 1));
        }
        return out.toArray(new String[0]);
    }

    public static String[] getCECList() { return answer("cec"); }
    public static String[] getPartitionList() { return answer("partition"); }
    public static String[] getActivePartitionList() { return answer("active"); }

    public static int setKeyOnCEC(String server, String key, int length) {
        answer("setkey");
        try {
            Files.write(CALLS, (server + " " + length + "\n").getBytes(),
                        StandardOpenOption.CREATE, StandardOpenOption.APPEND);
        } catch (Exception e) {
            return -1;
        }
        return length + 1;
    }
}
