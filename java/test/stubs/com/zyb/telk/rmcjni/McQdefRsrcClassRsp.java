package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McQdefRsrcClassRsp {
    public final McErrNum error;
    public final int properties;
    public final String className;
    public final short classId;
    public final String displayName;
    public final String description;
    public final String locator;
    public final int classPattrCount;
    public final int classDattrCount;
    public final int pattrCount;
    public final int dattrCount;
    public final int actionCount;
    public final int classActionCount;
    public final int errorCount;
    public final McRsrcMgr[] mgrs;
    public McQdefRsrcClassRsp(McErrNum error, int properties, String className, short classId, String displayName, String description, String locator, int classPattrCount, int classDattrCount, int pattrCount, int dattrCount, int actionCount, int classActionCount, int errorCount, McRsrcMgr[] mgrs) {
        this.error = error;
        this.properties = properties;
        this.className = className;
        this.classId = classId;
        this.displayName = displayName;
        this.description = description;
        this.locator = locator;
        this.classPattrCount = classPattrCount;
        this.classDattrCount = classDattrCount;
        this.pattrCount = pattrCount;
        this.dattrCount = dattrCount;
        this.actionCount = actionCount;
        this.classActionCount = classActionCount;
        this.errorCount = errorCount;
        this.mgrs = mgrs;
    }
}
