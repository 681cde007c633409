package com.zyb.telk.rmcjni;

import com.zyb.telk.util.*;

public class McValidValue {
    public final QvDataType low;
    public final QvDataType high;
    public final String label;
    public final int sdIndex;
    public final int sdType;
    public McValidValue(QvDataType low, QvDataType high, String label, int sdIndex, int sdType) {
        this.low = low;
        this.high = high;
        this.label = label;
        this.sdIndex = sdIndex;
        this.sdType = sdType;
    }
}
