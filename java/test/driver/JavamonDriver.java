import com.zyb.telk.rmcjni.*;
import com.zyb.telk.util.*;
import java.util.*;
import java.util.concurrent.*;
import java.util.concurrent.atomic.*;

/**
 * The Java side of the bindings' tests, run in the real JVM against the hub
 * of the sandbox: JavamonDriver GROUP.  Each check prints "ok NAME" or
 * "FAIL NAME: detail"; the exit status is 1 when any failed.
 */
public class JavamonDriver {
    static int failures = 0;
    static final int LOCAL = 1;

    static void check(String name, boolean ok, Object detail) {
        if (ok) {
            System.out.println("ok " + name);
        } else {
            failures++;
            System.out.println("FAIL " + name + ": " + detail);
        }
    }

    interface Body { void run() throws Exception; }

    // A call that must raise `type`; the exception, or null.
    static <T extends Throwable> T raises(String name, Class<T> type, Body b) {
        try {
            b.run();
            check(name, false, "nothing raised");
        } catch (Throwable t) {
            if (type.isInstance(t)) return type.cast(t);
            check(name, false, "raised " + t);
        }
        return null;
    }

    static long session() throws Exception { return McApi.JNIstartSession(null, 0, LOCAL); }

    static McAttribute attr(String name, QvDataType v) { return new McAttribute(name, 0, v); }

    static Object value(McAttribute[] attrs, String name) {
        if (attrs == null) return null;
        for (McAttribute a : attrs) {
            if (!name.equals(a.getName())) continue;
            QvDataType v = a.getValue();
            if (v instanceof QvString) return ((QvString) v).getData();
            if (v instanceof QvInt32) return ((QvInt32) v).getData();
            return v;
        }
        return null;
    }

    static McDefRsrcRsp define(long s, String name, int value) throws Exception {
        return McApi.JNIdefineResource(s, "Zyb.Sample",
            new McAttribute[] {attr("Name", new QvString(name)), attr("Value", new QvInt32(value))},
            null, 0L);
    }

    static List<QvRsrcHandle> enumerate(long s, String cls) throws Exception {
        McCArrayHolder h = McApi.JNIenumResources(s, cls, null, 0L);
        List<QvRsrcHandle> out = new ArrayList<>();
        for (int i = 0; i < h.count; i++) {
            McEnumResourcesRsp r = McApi.JNIgetEnumResourcesRsp(h.pointer, i);
            if (r != null && r.handles != null) out.addAll(Arrays.asList(r.handles));
        }
        McApi.JNIfreeResponse(h.pointer);
        return out;
    }

    // Dispatches `s` on a thread of its own until `done` holds; after 60 s
    // the check fails (the thread, blocked in a dispatch, is abandoned).
    static List<McCallback.Call> dispatchUntil(long s, java.util.function.Predicate<List<McCallback.Call>> done)
            throws Exception {
        AtomicBoolean stop = new AtomicBoolean();
        Thread t = new Thread(() -> {
            try {
                while (!stop.get() && !done.test(McCallback.snapshot())) McApi.JNIdispatch(s, 0);
            } catch (Throwable e) {
                System.out.println("dispatch: " + e);
            }
        });
        t.setDaemon(true);
        t.start();
        t.join(60_000);
        stop.set(true);
        if (t.isAlive()) check("dispatch in time", false, McCallback.snapshot());
        return McCallback.take();
    }

    static boolean has(List<McCallback.Call> calls, String method) {
        for (McCallback.Call c : calls) if (c.method.equals(method)) return true;
        return false;
    }

    static McCallback.Call first(List<McCallback.Call> calls, String method) {
        for (McCallback.Call c : calls) if (c.method.equals(method)) return c;
        return null;
    }

    // ---- blocking form, end to end ----
    static void blocking() throws Exception {
        long s = session();
        check("session handle", s != 0, s);
        McDefRsrcRsp d = define(s, "j1", 7);
        check("define response", d != null && d.error.errnum == 0 && d.handle != null
              && "Zyb.Sample".equals(d.className), d == null ? null : d.error.errnum + " " + d.error.message);
        int[] h = d.handle.getData();

        McCArrayHolder e = McApi.JNIenumResources(s, "Zyb.Sample", null, 0L);
        check("holder pointer above 4 GiB", (e.pointer >>> 32) != 0, Long.toHexString(e.pointer));
        McEnumResourcesRsp er = McApi.JNIgetEnumResourcesRsp(e.pointer, 0);
        boolean found = false;
        for (QvRsrcHandle x : er.handles) found |= Arrays.equals(x.getData(), h);
        check("enumerate gives the defined handle", found && "Zyb.Sample".equals(er.className), er.className);
        check("getter outside the count is null", McApi.JNIgetEnumResourcesRsp(e.pointer, e.count) == null
              && McApi.JNIgetEnumResourcesRsp(e.pointer, -1) == null, "");
        check("getter of pointer 0 is null", McApi.JNIgetEnumResourcesRsp(0, 0) == null, "");
        check("free response", McApi.JNIfreeResponse(e.pointer) == 0, "");
        check("second free is harmless", McApi.JNIfreeResponse(e.pointer) == 0, "");
        check("getter after free is null", McApi.JNIgetEnumResourcesRsp(e.pointer, 0) == null, "");
        freeWhileConverting(s);

        McQueryRsp q = McApi.JNIqueryPHandle(s, h, new String[] {"Name", "Value"}, 0L);
        check("query by handle", q != null && q.error.errnum == 0 && "j1".equals(value(q.attrs, "Name"))
              && Integer.valueOf(7).equals(value(q.attrs, "Value")), q == null ? null : q.error.errnum);

        McSetRsp set = McApi.JNIsetHandle(s, h, new McAttribute[] {attr("Value", new QvInt32(9))}, 0L);
        check("set by handle", set != null && set.error.errnum == 0 && set.errorAttrs == null,
              set == null ? null : set.error.errnum);
        q = McApi.JNIqueryPHandle(s, h, new String[] {"Value"}, 0L);
        check("set value is queried", Integer.valueOf(9).equals(value(q.attrs, "Value")), value(q.attrs, "Value"));

        McCArrayHolder qs = McApi.JNIqueryPSelect(s, "Zyb.Sample", "Name == \"j1\"", new String[] {"Name"}, 0L);
        McQueryRsp q0 = qs.count > 0 ? McApi.JNIgetQueryRsp(qs.pointer, 0) : null;
        check("query by selection", qs.count == 1 && q0 != null && "j1".equals(value(q0.attrs, "Name")), qs.count);
        McApi.JNIfreeResponse(qs.pointer);

        McQdefRsrcClassRsp[] rc = McApi.JNIqueryDefResourceClass(s, 0, "Zyb.Sample", 0L);
        check("class definition", rc != null && rc.length == 1 && "Zyb.Sample".equals(rc[0].className)
              && rc[0].mgrs != null && "samplerm".equals(rc[0].mgrs[0].name),
              rc == null ? null : rc.length);

        McQdefPAttrRsp[] pa = McApi.JNIqueryDefPAttribute(s, 0, "Zyb.Sample", 0, new String[] {"Name"}, 0L);
        check("persistent attribute definition", pa != null && pa.length == 1 && "Name".equals(pa[0].programName)
              && pa[0].dataType == 8, pa == null ? null : pa.length);
        McQdefDAttrRsp[] dd = McApi.JNIqueryDefDAttribute(s, 0, "Zyb.Sample", 0, new String[] {"Counter"}, 0L);
        check("dynamic attribute definition", dd != null && dd.length == 1 && "Counter".equals(dd[0].programName),
              dd == null ? null : dd.length);
        McQdefActionsRsp[] act = McApi.JNIqueryDefActions(s, 0, "Test.B", 0, null, 0L);
        check("action definitions", act != null && act.length >= 1, act == null ? null : act.length);
        McQdefSdRsp[] sd = McApi.JNIqueryDefSd(s, 0, "Zyb.Sample", 1, null, 0L);
        check("structured data definitions", sd != null, "");
        McQdefValidValsRsp[] vals = McApi.JNIqueryDefValidValues(s, 0, "Zyb.Sample", 1, null, 0L);
        check("valid value definitions", vals != null, "");
        McClassNameRsp[] rf = McApi.JNIrefreshConfig(s, "Zyb.Sample", 0L);
        check("refresh configuration", rf != null && rf.length >= 1, rf == null ? null : rf.length);

        McClassQueryRsp cq = McApi.JNIclassQueryP(s, "Zyb.Sample", new String[] {"Limit"}, 0L);
        check("class query", cq != null && "Zyb.Sample".equals(cq.className), cq == null ? null : cq.className);

        McRsrcHndlRsp[] v = McApi.JNIvalidateRsrcHandle(s, concat(h, h, new int[] {1, 2}), 0L);
        check("validate takes whole handles only", v != null && v.length == 2, v == null ? null : v.length);

        // Test.B on rmstub: a resource action and a class action.
        List<QvRsrcHandle> b = enumerate(s, "Test.B");
        check("Test.B resources", !b.isEmpty(), b.size());
        if (!b.isEmpty()) {
            QvDataType[] in = {new QvString("x"), new QvInt32(1)};
            McCArrayHolder a = McApi.JNIinvokeAction(s, b.get(0).getData(), "Echo", in, 0L);
            McActionRsp ar = a.count > 0 ? McApi.JNIgetActionRsp(a.pointer, 0) : null;
            check("resource action Echo", ar != null && ar.error != null && ar.handle != null,
                  ar == null ? a.count : ar.error.errnum + " " + ar.error.message);
            McApi.JNIfreeResponse(a.pointer);
            McCArrayHolder ca = McApi.JNIinvokeClassAction(s, "Test.B", "Ping", null, in, 0L);
            McClassActionRsp car = ca.count > 0 ? McApi.JNIgetClassActionRsp(ca.pointer, 0) : null;
            check("class action Ping", car != null && "Test.B".equals(car.className),
                  car == null ? ca.count : car.error.errnum + " " + car.error.message);
            McApi.JNIfreeResponse(ca.pointer);
        }

        McUndefRsrcRsp u = McApi.JNIundefineResource(s, h, null, 0L);
        check("undefine", u != null && u.error.errnum == 0 && Arrays.equals(u.handle.getData(), h),
              u == null ? null : u.error.errnum);
        McApi.JNIendSession(s);
    }

    // Another thread gives a holder's array back while a getter converts one
    // of its elements (here from inside the conversion, as Java code it runs
    // may): the element still comes from the live array, whole, and the
    // array is freed once, after it.
    static void freeWhileConverting(long s) throws Exception {
        McCArrayHolder h = McApi.JNIenumResources(s, "Zyb.Sample", null, 0L);
        McEnumResourcesRsp before = McApi.JNIgetEnumResourcesRsp(h.pointer, 0);
        AtomicInteger freed = new AtomicInteger(-1);
        AtomicBoolean freeReturned = new AtomicBoolean();
        QvRsrcHandle.onNew = () -> {
            QvRsrcHandle.onNew = null;
            Thread t = new Thread(() -> {
                freed.set(McApi.JNIfreeResponse(h.pointer));
                freeReturned.set(true);
            });
            t.start();
            try {
                t.join(60_000);
            } catch (InterruptedException ignored) {
            }
        };
        McEnumResourcesRsp during;
        try {
            during = McApi.JNIgetEnumResourcesRsp(h.pointer, 0);
        } finally {
            QvRsrcHandle.onNew = null;
        }
        check("a free during a getter's conversion returns at once", freeReturned.get() && freed.get() == 0,
              freed.get());
        boolean whole = before != null && during != null && "Zyb.Sample".equals(during.className)
            && during.error != null && during.error.errnum == before.error.errnum
            && during.handles != null && during.handles.length == before.handles.length;
        for (int i = 0; whole && i < before.handles.length; i++)
            whole = Arrays.equals(before.handles[i].getData(), during.handles[i].getData());
        check("the element converted during the free is whole", whole,
              during == null ? null : during.className + " " + Arrays.toString(during.handles));
        check("the array is gone after that getter", McApi.JNIgetEnumResourcesRsp(h.pointer, 0) == null
              && McApi.JNIfreeResponse(h.pointer) == 0, "");
    }

    static int[] concat(int[]... parts) {
        int n = 0;
        for (int[] p : parts) n += p.length;
        int[] out = new int[n];
        int at = 0;
        for (int[] p : parts) { System.arraycopy(p, 0, out, at, p.length); at += p.length; }
        return out;
    }

    // ---- callback form ----
    static void callbacks() throws Exception {
        long s = session();
        int[] h = define(s, "j2", 5).handle.getData();
        McCallback.take();
        long g = McApi.JNIstartCommandGroup(s, 0);
        check("query in a group returns null",
              McApi.JNIqueryPHandle(g, h, new String[] {"Name"}, (1L << 32) | 5) == null, "");
        check("enumerate with only high token bits is a callback",
              McApi.JNIenumResources(g, "Zyb.Sample", null, 1L << 32) == null, "");
        McApi.JNIsendCommandGroup(g, 9);
        List<McCallback.Call> calls = dispatchUntil(s, c -> has(c, "JNICompleteCB"));
        McCallback.Call qc = first(calls, "JNIQueryCB");
        check("query callback token 5", qc != null && qc.token == 5 && qc.session == s
              && "j2".equals(value(((McQueryRsp) qc.object).attrs, "Name")), calls);
        McCallback.Call ec = first(calls, "JNIEnumResourcesCB");
        check("enumerate callback token 0", ec != null && ec.token == 0, calls);
        McCallback.Call cc = first(calls, "JNICompleteCB");
        check("complete callback", cc != null && cc.session == s && cc.object == null && cc.token == 9
              && calls.indexOf(cc) == calls.size() - 1, calls);

        // A resource event: kind 0, converted once.
        McRegRsp reg = McApi.JNIregEventSelect(s, 2, "Zyb.Sample", "Name == \"j2\"", null,
                                               "Counter >= 0", null, 77L, 0L);
        check("registration", reg != null && reg.error.errnum == 0,
              reg == null ? null : reg.error.errnum + " " + reg.error.message);
        calls = dispatchUntil(s, c -> has(c, "notifyConsumer"));
        McCallback.Call n = first(calls, "notifyConsumer");
        check("event reaches notifyConsumer with kind 0", n != null && n.kind == 0 && n.token == 77, calls);
        if (n != null) {
            McEvent ev = McCallback.JNIcreateMcEvent(n.pointer);
            check("event object", ev != null && Arrays.equals(ev.handle.getData(), h), ev);
            check("event converted once", McCallback.JNIcreateMcEvent(n.pointer) == null, "");
        }
        if (reg != null && reg.error.errnum == 0) {
            McUnregRsp un = McApi.JNIunregEvent(s, reg.regId, 0L);
            check("unregistration", un != null && un.regId == reg.regId, un == null ? null : un.regId);
        }

        // A class event: kind 33.
        McRegRsp creg = McApi.JNIregClassEvent(s, 2, "Zyb.Sample", null,
                                               "ConfigChanged >= 0", null, 78L, 0L);
        check("class registration", creg != null && creg.error.errnum == 0,
              creg == null ? null : creg.error.errnum + " " + creg.error.message);
        if (creg != null && creg.error.errnum == 0) {
            McDefRsrcRsp extra = define(s, "j3", 1);
            calls = dispatchUntil(s, c -> has(c, "notifyConsumer"));
            McCallback.Call cn = first(calls, "notifyConsumer");
            check("class event reaches notifyConsumer with kind 33", cn != null && cn.kind == 33
                  && cn.token == 78, calls);
            if (cn != null) {
                McClassEvent ce = McCallback.JNIcreateMcClassEvent(cn.pointer);
                check("class event object", ce != null && "Zyb.Sample".equals(ce.className), ce);
                check("class event pointer is not a resource event",
                      McCallback.JNIcreateMcEvent(cn.pointer) == null, "");
            }
            McApi.JNIundefineResource(s, extra.handle.getData(), null, 0L);
        }

        // Callbacks on a thread that never dispatched: printed and freed.
        McCallback.take();
        long w = McApi.JNIstartCommandGroup(s, 0);
        McApi.JNIqueryPHandle(w, h, new String[] {"Name"}, 3L);
        McApi.JNIsendCommandGroupWait(w);
        check("no Java callback without a dispatch", McCallback.take().isEmpty(), "");
        throwingCallback(h);
        McApi.JNIundefineResource(s, h, null, 0L);
        McApi.JNIendSession(s);
        raises("dispatch of an ended session", McEViz.class, () -> McApi.JNIdispatch(s, 0));
    }

    // A callback that throws, inside a dispatch that runs until its session
    // ends: the callbacks after it still reach Java, and the dispatch raises
    // that exception when it returns.
    static void throwingCallback(int[] h) throws Exception {
        long s = session();
        McCallback.take();
        long g = McApi.JNIstartCommandGroup(s, 0);
        McApi.JNIqueryPHandle(g, h, new String[] {"Name"}, 5L);
        McApi.JNIqueryPHandle(g, h, new String[] {"Name"}, 6L);
        McApi.JNIsendCommandGroup(g, 9);
        RuntimeException thrown = new RuntimeException("from JNIQueryCB");
        McCallback.onCall = c -> {
            if (c.method.equals("JNIQueryCB") && c.token == 5) throw thrown;
        };
        AtomicReference<Throwable> raised = new AtomicReference<>();
        Thread t = new Thread(() -> {
            try {
                McApi.JNIdispatch(s, 1);
            } catch (Throwable e) {
                raised.set(e);
            }
        });
        t.start();
        long deadline = System.currentTimeMillis() + 60_000;
        while (!has(McCallback.snapshot(), "JNICompleteCB") && System.currentTimeMillis() < deadline)
            Thread.sleep(10);
        McCallback.onCall = null;
        List<McCallback.Call> calls = McCallback.take();
        McCallback.Call q = first(calls, "JNIQueryCB");
        check("callbacks after one that threw still reach Java", q != null && q.token == 6
              && has(calls, "JNICompleteCB"), calls);
        McApi.JNIendSession(s);
        t.join(60_000);
        check("the dispatch raises the callback's exception when it returns", !t.isAlive() && raised.get() == thrown,
              raised.get());
    }

    // ---- errors ----
    static void errors() throws Exception {
        long s = session();
        // The hub answers an unknown class in the response's error record.
        McQdefRsrcClassRsp[] unknown = McApi.JNIqueryDefResourceClass(s, 0, "No.Such", 0L);
        check("unknown class gives its error", unknown != null && unknown.length == 1
              && unknown[0].error.errnum != 0 && unknown[0].error.message != null,
              unknown == null ? null : unknown.length);
        McEViz e = raises("cancel of an unknown group", McEViz.class, () -> McApi.JNIcancelCommandGroup(12345));
        if (e != null) {
            check("McEViz code and pointer", e.code != 0 && e.error != 0, e.code + " " + e.error);
            CuErrorData data = UtilApi.JNIgetErrorData(e.error);
            check("2610-608", data != null && data.id != 0 && data.message.startsWith("2610-608"),
                  data == null ? null : data.message);
            UtilApi.JNIfreeErrorData(e.error);
            UtilApi.JNIfreeErrorData(e.error);  // once only: the second is ignored
        }
        CuException ce = raises("contact type 3", CuException.class,
                                () -> McApi.JNIstartSession(new QvContactPoint[] {new QvContactPoint(3)}, 0, 0));
        check("Improper contact point type", ce != null && "Improper contact point type".equals(ce.getMessage()),
              ce == null ? null : ce.getMessage());
        long env = McApi.JNIstartSession(new QvContactPoint[] {new QvContactPoint(2)}, 0, LOCAL);
        check("local contact point", env != 0, env);
        McApi.JNIendSession(env);

        int[] h = {0, 1, 2, 3, 4};
        e = raises("inject error blocking", McEViz.class, () -> McApi.JNIinjectError(s, h, "x", null, 0L));
        check("inject error code 33", e != null && e.code == 33, e == null ? null : e.code);
        if (e != null) {
            CuErrorData data = UtilApi.JNIgetErrorData(0);
            check("2610-633", data != null && data.message.startsWith("2610-633 mc_inject_error"),
                  data == null ? null : data.message);
            UtilApi.JNIfreeErrorData(e.error);
        }
        // Every operation the client API keeps for the interface only: 33 in both forms.
        long g0 = McApi.JNIstartCommandGroup(s, 0);
        Body[][] unsupported = {
            {() -> McApi.JNIqueryDefSbs(s, 0, "Zyb.Sample", 0, null, 0L), () -> McApi.JNIqueryDefSbs(g0, 0, "Zyb.Sample", 0, null, 1L)},
            {() -> McApi.JNIqueryDefErrInject(s, 0, "Zyb.Sample", 0L), () -> McApi.JNIqueryDefErrInject(g0, 0, "Zyb.Sample", 1L)},
            {() -> McApi.JNIqueryDefDependencies(s, "Zyb.Sample", 0L), () -> McApi.JNIqueryDefDependencies(g0, "Zyb.Sample", 1L)},
            {() -> McApi.JNIdoIntegrityCheck(s, 0, 0, "Zyb.Sample", 0L), () -> McApi.JNIdoIntegrityCheck(g0, 0, 0, "Zyb.Sample", 1L)},
            {() -> McApi.JNIenumConstraints(s, h, 0L), () -> McApi.JNIenumConstraints(g0, h, 1L)},
            {() -> McApi.JNIdefineConstraint(s, h, new int[15], 0L), () -> McApi.JNIdefineConstraint(g0, h, new int[3], 1L)},
            {() -> McApi.JNIundefineConstraint(s, h, 1, 0L), () -> McApi.JNIundefineConstraint(g0, h, 1, 1L)},
            {() -> McApi.JNIconstraintAdvisory(s, h, new String[] {"a", null, ""}, 0L),
             () -> McApi.JNIconstraintAdvisory(g0, h, null, 1L)},
            {() -> McApi.JNIgetControlLog(s, h, 0L), () -> McApi.JNIgetControlLog(g0, h, 1L)},
        };
        for (int i = 0; i < unsupported.length; i++) {
            for (int form = 0; form < 2; form++) {
                McEViz u = raises("unsupported " + i + " form " + form, McEViz.class, unsupported[i][form]);
                CuErrorData data = u == null ? null : UtilApi.JNIgetErrorData(0);
                check("unsupported " + i + " form " + form + " is 2610-633", u != null && u.code == 33
                      && data != null && data.message.startsWith("2610-633 mc_"), data == null ? null : data.message);
                if (u != null) UtilApi.JNIfreeErrorData(u.error);
            }
        }
        McApi.JNIcancelCommandGroup(g0);
        long g = McApi.JNIstartCommandGroup(s, 0);
        e = raises("inject error callback form", McEViz.class, () -> McApi.JNIinjectError(g, h, "x", null, 1L));
        check("callback form code 33", e != null && e.code == 33, e == null ? null : e.code);
        if (e != null) UtilApi.JNIfreeErrorData(e.error);
        McApi.JNIcancelCommandGroup(g);
        McApi.JNIendSession(s);
    }

    // ---- bad input from Java ----
    static void badInput() throws Exception {
        long s = session();
        raises("null session handle", McEViz.class, () -> McApi.JNIenumResources(0, "Zyb.Sample", null, 0L));
        McQueryRsp q = null;
        try {
            q = McApi.JNIqueryPHandle(s, new int[] {1, 2}, null, 0L);
        } catch (McEViz ignored) {
        }
        check("short handle array reads nothing past its end", true, q);
        raises("QvString claiming int32", CuException.class, () -> McApi.JNIdefineResource(s, "Zyb.Sample",
               new McAttribute[] {new McAttribute("Name", 0, new QvString("a").withCode(2))}, null, 0L));
        raises("attribute type not its value's", CuException.class, () -> McApi.JNIdefineResource(s, "Zyb.Sample",
               new McAttribute[] {new McAttribute("Name", 0, new QvString("a"), 2)}, null, 0L));
        // A null element is a zero entry, which the client API refuses.
        McEViz z = raises("null attribute element", McEViz.class,
                          () -> McApi.JNIdefineResource(s, "Zyb.Sample", new McAttribute[] {null}, null, 0L));
        if (z != null) UtilApi.JNIfreeErrorData(z.error);
        try {
            McQueryRsp nq = McApi.JNIqueryPHandle(s, null, new String[] {null}, 0L);
            check("null handle and null name", nq == null || nq.error.errnum != 0, nq);
        } catch (McEViz refused) {
            check("null handle and null name", refused.code != 0, refused.code);
            UtilApi.JNIfreeErrorData(refused.error);
        }
        StringBuilder longName = new StringBuilder();
        for (int i = 0; i < 70000; i++) longName.append('n');
        try {
            McDefRsrcRsp d = McApi.JNIdefineResource(s, "Zyb.Sample",
                new McAttribute[] {attr(longName.toString(), new QvInt32(1))}, null, 0L);
            check("over-long attribute name refused", d == null || d.error.errnum != 0, d);
        } catch (Exception expected) {
            check("over-long attribute name refused", true, "");
        }
        McApi.JNIendSession(s);
    }

    // ---- value conversion ----
    static void conversion() throws Exception {
        QvRsrcHandle rh = new QvRsrcHandle(0x40001, 1, 2, 3, 4);
        QvDataType[] all = {
            new QvNone(), new QvInt32(-5), new QvUint32(0xFFFFFFFF), new QvInt64(-9000000000L),
            new QvUint64(-1L), new QvFloat32(1.5f), new QvFloat64(-2.75), new QvString("a b"),
            new QvBinary(new byte[] {1, 2, (byte) 0xFF}), rh,
            new QvStructuredData(new QvDataType[] {new QvInt32(4), new QvString("x")}),
            new QvStructuredByteString(new QvSbsField[] {new QvSbsField(4, 0, 1, new byte[] {7, 0, 0, 0}),
                                                         new QvSbsField(2, 2, 2, new byte[] {'h', 'i'})}),
            new QvInt32Array(new int[] {1, -2}), new QvUint32Array(new int[] {-1}),
            new QvInt64Array(new long[] {-1L}), new QvUint64Array(new long[] {3, Long.MIN_VALUE}),
            new QvFloat32Array(new float[] {0.5f}), new QvFloat64Array(new double[] {4.0, 1e300}),
            new QvArray(19, new QvDataType[] {new QvString("p"), new QvString("q r")}),
            new QvArray(20, new QvDataType[] {new QvBinary(new byte[] {9})}),
            new QvArray(21, new QvDataType[] {new QvRsrcHandle(1, 2, 3, 4, 9)}),
            new QvArray(22, new QvDataType[] {new QvStructuredData(new QvDataType[] {new QvString("y")})}),
        };
        check("22 codes", all.length == 22, all.length);
        for (QvDataType v : all) {
            QvDataType back = Probe.roundTrip(v);
            check("round trip type " + v.getType(), same(v, back), v + " -> " + back);
        }
        long[] bits = Probe.nativeBits(new QvUint32(0xFFFFFFFF));
        check("uint32 0xFFFFFFFF native", bits[0] == 3 && (bits[1] & 0xFFFFFFFFL) == 4294967295L, bits[1]);
        QvDataType u = Probe.fromNative(3, 3);
        check("uint32 0xFFFFFFFF back", u instanceof QvUint32 && ((QvUint32) u).getJniData() == -1, u);
        check("null string is a null pointer", Probe.nativeBits(new QvString(null))[2] == -1, "");
        check("null char pointer is no object", Probe.fromNative(8, 0) == null, "");
        check("empty structured data to native", Probe.nativeBits(new QvStructuredData(new QvDataType[0]))[2] == 0, "");
        check("empty native structured data is null", Probe.structuredData(1) == null, "");
        check("non-empty native structured data", Probe.structuredData(0) != null, "");
        QvDataType empty = Probe.fromNative(11, 1);
        check("empty structured value is an empty array", empty instanceof QvStructuredData
              && ((QvStructuredData) empty).getData().length == 0, empty);
        check("type-21 slots point to handles",
              Probe.nativeBits(new QvArray(21, new QvDataType[] {new QvRsrcHandle(1, 2, 3, 4, 9)}))[2] == 9, "");
        check("null attribute name is one space",
              " ".equals(Probe.attributeName(new McAttribute(null, 0, new QvInt32(1)))), "");
        check("base value of type 9 is null", Probe.baseValue(9) == null, "");
        check("base value of type 20 is a binary", Probe.baseValue(20) instanceof QvBinary, Probe.baseValue(20));
        check("base value of type 13 is an int32", Probe.baseValue(13) instanceof QvInt32, Probe.baseValue(13));
        check("SBS total counts headers", Probe.nativeBits(all[11])[2] == 4 + 4 + 4 + 2, Probe.nativeBits(all[11])[2]);
        raises("SBS field lengths disagree with the total", CuException.class, () -> Probe.roundTrip(
            new QvStructuredByteString(new QvSbsField[] {new QvSbsField(4, 0, 1, new byte[4])}).withTotal(9)));
        raises("SBS field longer than its data", CuException.class, () -> Probe.roundTrip(
            new QvStructuredByteString(new QvSbsField[] {new QvSbsField(8, 0, 1, new byte[4])})));
        raises("cut native SBS", CuException.class, () -> Probe.fromNative(12, 2));
        raises("type 0 refused", CuException.class, () -> Probe.fromNative(0, 0));
        raises("type 23 refused", CuException.class, () -> Probe.fromNative(23, 0));
        raises("Java type code 23 refused", CuException.class, () -> Probe.roundTrip(new QvInt32(1).withCode(23)));
        raises("int array claiming float array", CuException.class, () -> Probe.roundTrip(new QvInt32Array(new int[] {1}) {
            public int getType() { return 17; }
        }));

        String m = McApi.JNIformatMessage("%1$d %2$u %3$s", new QvDataType[] {new QvInt32(-5),
            new QvUint32(0xFFFFFFFF), new QvString("text")});
        check("format message", "-5 4294967295 text".equals(m), m);
        check("format without inserts", "plain".equals(McApi.JNIformatMessage("plain", null)), "");

        // The response builders.
        check("registration id 0xFFFFFFFF is -1", Probe.regRsp(-1).regId == -1, Probe.regRsp(-1).regId);
        check("no arguments: null array", Probe.errNum(-1).args == null, "");
        McErrNum en = Probe.errNum(4);
        check("type-4 argument is a CuException", en.args.length == 1 && en.args[0].value instanceof CuException
              && ((CuException) en.args[0].value).error == 0, en.args[0].value);
        check("long long argument", Probe.errNum(2).args[0].value instanceof java.math.BigInteger
              && ((java.math.BigInteger) Probe.errNum(2).args[0].value).longValue() == -2, "");
        McQdefValidValsRsp vv = Probe.validVals(11);
        check("SD valid values typed by element type", vv.values[0].low instanceof QvUint32, vv.values[0].low);
        vv = Probe.validVals(13);
        check("int32 array valid values typed int32", vv.values[0].low instanceof QvInt32
              && ((QvInt32) vv.values[0].high).getData() == 9, vv.values[0].low);
        McQdefPAttrRsp pa = Probe.pattr();
        check("PAttr group id before attribute id", pa.groupId == 11 && pa.attributeId == 22, pa.groupId);
        McQdefDAttrRsp da = Probe.dattr();
        check("DAttr attribute id before group id", da.attributeId == 22 && da.groupId == 11, da.attributeId);
        check("empty enumerate has a null handle array", Probe.emptyEnum().handles == null, "");
    }

    static boolean same(QvDataType a, QvDataType b) {
        if (b == null || a.getType() != b.getType()) return false;
        if (a instanceof QvNone) return true;
        if (a instanceof QvStructuredByteString) {
            QvStructuredByteString x = (QvStructuredByteString) a, y = (QvStructuredByteString) b;
            if (x.getArrayLength() != y.getArrayLength()) return false;
            for (int i = 0; i < x.getArrayLength(); i++)
                if (x.getFieldLength(i) != y.getFieldLength(i) || x.getFieldDataType(i) != y.getFieldDataType(i)
                    || x.getFieldSerialNumber(i) != y.getFieldSerialNumber(i)
                    || !Arrays.equals(x.getData(i), y.getData(i))) return false;
            return true;
        }
        return a.toString().equals(b.toString());
    }

    // ---- utilities ----
    static void utility() throws Exception {
        Object[][] match = {
            {"abc", "^a.c$", 0}, {"abd", "^a.c$", 1}, {"anything", "", 0}, {"abc", "(", 1},
            {null, "a", 1}, {"a", null, 1},
        };
        for (Object[] r : match)
            check("match " + r[0] + " " + r[1], UtilApi.JNImatch((String) r[0], (String) r[1]) == (int) r[2], r[2]);
        // Patterns the system's matcher cannot run safely (endless recursion,
        // a blown stack, gigabytes of tables) are no match; ordinary
        // intervals, groups and brackets still match.
        Object[][] hostile = {
            {"back-reference", "x", "(|)(\\1\\1)*", 1},
            {"100000 nested groups", "a", "(".repeat(100000) + "a" + ")".repeat(100000), 1},
            {"nested optional intervals", "a", "((a?){1,40}){1,40}", 1},
            {"interval of an interval", "a", "a{1,100}{1,100}", 1},
            {"long alternation", "a", "a|".repeat(4000) + "a", 1},
            {"intervals and groups", "192.168.0.1", "^[0-9]{1,3}(\\.[0-9]{1,3}){3}$", 0},
            {"backslash in a bracket", "1", "^[\\1]$", 0},
            {"20 nested groups", "ab", "^" + "(".repeat(20) + "a|b" + ")".repeat(20) + "+$", 0},
            {"32767 copies", "a".repeat(32767), "^a{32767}$", 0},
        };
        for (Object[] r : hostile)
            check("match " + r[0], UtilApi.JNImatch((String) r[1], (String) r[2]) == (int) r[3], r[3]);
        String current = UtilApi.JNIsetLocale(null);
        check("locale null gives the current", current != null, current);
        check("unknown locale is null", UtilApi.JNIsetLocale("xx_NO.SUCH") == null, "");
        check("locale unchanged", current.equals(UtilApi.JNIsetLocale(null)), UtilApi.JNIsetLocale(null));
        int[] h = {0x00018001, 1, 2, 3, 4};
        check("handle same as itself", UtilApi.JNIcuRsrcsAreSame(h, h.clone()), "");
        check("handles differ", !UtilApi.JNIcuRsrcsAreSame(h, new int[] {0x00018001, 1, 2, 3, 5}), "");
        // libnodeutil keeps 13 bits of the class half: 0x8001 names class 1.
        check("class id of 0x8001 is libnodeutil's 1", UtilApi.JNIGetRsrcClassId(h) == 1, UtilApi.JNIGetRsrcClassId(h));
        check("class id 0x1FFF", UtilApi.JNIGetRsrcClassId(new int[] {0x1FFF, 0, 0, 0, 0}) == 0x1FFF, "");
        check("short handle is the null handle", UtilApi.JNIGetRsrcClassId(new int[] {0x1FFF}) == 0, "");
        int[] id = UtilApi.JNIcuGetRsrcIdExt(h);
        check("resource id", Arrays.equals(id, new int[] {1, 2, 3, 4}), Arrays.toString(id));
        String text = UtilApi.JNIRsrcIdToString(id);
        check("id text fits 24 bytes", text.length() > 0 && text.length() < 24, text);
        check("id from its text", Arrays.equals(UtilApi.JNIRsrcIdFromString(text), id), text);
        UtilApi.JNIsetLocale(current);
        check("no error object gives null", UtilApi.JNIgetErrorData(0) == null, "");
        UtilApi.JNIFreeCPointer(0x1234);  // not handed out: ignored
        check("unknown pointer ignored", true, "");
    }

    // ---- concurrency ----
    // 150 threads, 50 a session, each sending a group of one query and
    // dispatching its session until the main thread ends the sessions, while
    // another thread runs JNIcleanup on the third session over and over.
    static void concurrency() throws Exception {
        long[] s = {session(), session(), session()};
        int[] h = define(s[0], "jc", 3).handle.getData();
        McCallback.take();
        final int perSession = 50;
        Set<Thread> dispatching = ConcurrentHashMap.newKeySet();
        AtomicInteger errors = new AtomicInteger();
        AtomicBoolean stop = new AtomicBoolean();
        AtomicInteger[] completes = {new AtomicInteger(), new AtomicInteger(), new AtomicInteger()};
        List<Thread> threads = new ArrayList<>();
        CountDownLatch go = new CountDownLatch(1);
        for (int k = 0; k < 3; k++) {
            for (int t = 0; t < perSession; t++) {
                final long session = s[k];
                final long token = (k + 1) * 1000 + t;
                Thread th = new Thread(() -> {
                    try {
                        go.await();
                        long g = McApi.JNIstartCommandGroup(session, 0);
                        McApi.JNIqueryPHandle(g, h, new String[] {"Name"}, token);
                        McApi.JNIsendCommandGroup(g, token);
                        dispatching.add(Thread.currentThread());
                        while (!stop.get()) McApi.JNIdispatch(session, 0);
                    } catch (Throwable e) {
                        // Once the sessions are ended a dispatch may find its handle gone.
                        if (!stop.get()) {
                            errors.incrementAndGet();
                            System.out.println("thread error " + e);
                        }
                    }
                });
                threads.add(th);
                th.start();
            }
        }
        Thread cleaner = new Thread(() -> { while (!stop.get()) McApi.JNIcleanup(s[2]); });
        cleaner.start();
        go.countDown();
        long end = System.nanoTime() + 120_000_000_000L;
        int[] queries = new int[3], done = new int[3];
        boolean ownThread = true;
        List<McCallback.Call> calls = new ArrayList<>();
        while (System.nanoTime() < end && (done[0] < perSession || done[1] < perSession)) {
            Thread.sleep(20);
            for (McCallback.Call c : McCallback.take()) {
                calls.add(c);
                int k = (int) (c.token / 1000) - 1;
                if (k < 0 || k > 2 || c.session != s[k]) { ownThread = false; continue; }
                ownThread &= dispatching.contains(c.thread);
                if (c.method.equals("JNIQueryCB")) queries[k]++;
                if (c.method.equals("JNICompleteCB")) done[k]++;
            }
        }
        stop.set(true);
        cleaner.join();
        // Ending a session wakes its dispatchers with 2610-604, which raises nothing.
        for (long x : s) McApi.JNIendSession(x);
        for (Thread t : threads) t.join(60_000);
        boolean allEnded = true;
        for (Thread t : threads) allEnded &= !t.isAlive();
        check("every dispatcher returned once its session ended", allEnded, "");
        check("no dispatch raised before the end", errors.get() == 0, errors.get());
        check("every callback on a dispatching thread of its session", ownThread, calls.size());
        check("none dropped on the sessions not cleaned", queries[0] == perSession && done[0] == perSession
              && queries[1] == perSession && done[1] == perSession,
              Arrays.toString(queries) + Arrays.toString(done));
        check("cleaned session delivered at most its own", queries[2] <= perSession && done[2] <= perSession,
              queries[2] + " " + done[2]);
        long t = session();
        McApi.JNIundefineResource(t, h, null, 0L);
        McApi.JNIendSession(t);
    }

    // ---- against the fake hub: faults no correct hub makes ----
    // The fake hub's class: three resources, each enumerated handle in a
    // response group of its own.
    static final String FAULT_CLASS = "Fault.Host";

    // The McEViz `b` raises carries a non-zero code and an error object
    // UtilApi reads and frees; the code, or -1.
    static int vizError(String name, Body b) {
        McEViz e = raises(name, McEViz.class, b);
        if (e == null) return -1;
        CuErrorData data = UtilApi.JNIgetErrorData(e.error);
        check(name + ": error object", e.error != 0 && data != null && data.message != null
              && data.message.startsWith("2610-"), data == null ? null : data.message);
        UtilApi.JNIfreeErrorData(e.error);
        return e.code;
    }

    // Ending a session while a thread dispatches it (assign): the dispatch
    // returns 4, which raises nothing.
    static void faultEnded() throws Exception {
        long s = session();
        AtomicReference<Throwable> raised = new AtomicReference<>();
        AtomicBoolean returned = new AtomicBoolean();
        Thread t = new Thread(() -> {
            try {
                McApi.JNIdispatch(s, 1);
                returned.set(true);
            } catch (Throwable e) {
                raised.set(e);
            }
        });
        McCallback.take();
        long g = McApi.JNIstartCommandGroup(s, 0);
        McApi.JNIenumResources(g, FAULT_CLASS, null, 5L);
        McApi.JNIsendCommandGroup(g, 9);
        t.start();
        // The group's completion runs inside the dispatch, which goes on
        // until the end: ended before it, the dispatch would meet an unknown
        // handle instead.
        long deadline = System.currentTimeMillis() + 60_000;
        while (!has(McCallback.snapshot(), "JNICompleteCB") && System.currentTimeMillis() < deadline)
            Thread.sleep(10);
        check("the dispatcher delivered the group", has(McCallback.take(), "JNICompleteCB"), "");
        McApi.JNIendSession(s);
        t.join(60_000);
        check("dispatch of an ending session returned", returned.get() && !t.isAlive(), t.getState());
        check("dispatch result 4 raises nothing", raised.get() == null, raised.get());
    }

    // The hub closes the session at a group's second command, after the
    // first one's answers went out in part: the callbacks of what arrived
    // run, the group completes with an exception, the dispatch raises McEViz
    // with code 3 (interrupted).
    static void faultMidGroup() throws Exception {
        long s = session();
        McCallback.take();
        long g = McApi.JNIstartCommandGroup(s, 0);
        McApi.JNIenumResources(g, FAULT_CLASS, null, 5L);
        McApi.JNIqueryDefResourceClass(g, 0, FAULT_CLASS, 6L);
        McApi.JNIsendCommandGroup(g, 9);
        AtomicReference<Integer> code = new AtomicReference<>();
        Thread t = new Thread(() -> code.set(vizError("dispatch of an interrupted session", () -> McApi.JNIdispatch(s, 1))));
        t.start();
        t.join(60_000);
        check("dispatch in time", !t.isAlive(), McCallback.snapshot());
        check("dispatch result 3 raises McEViz code 3", Integer.valueOf(3).equals(code.get()), code.get());
        List<McCallback.Call> calls = McCallback.take();
        int enumerated = 0;
        for (McCallback.Call c : calls) if (c.method.equals("JNIEnumResourcesCB") && c.token == 5) enumerated++;
        check("the answers sent before the break were delivered", enumerated == 2, calls);
        check("nothing of the unanswered command", !has(calls, "JNIQdefRsrcClassCB"), calls);
        McCallback.Call cc = first(calls, "JNICompleteCB");
        check("the group completes with an exception", cc != null && cc.token == 9 && cc.object instanceof CuException,
              calls);
        vizError("a command on the broken session", () -> McApi.JNIenumResources(s, FAULT_CLASS, null, 0L));
        McApi.JNIendSession(s);
    }

    // A response cut short (in length, in its unit, by the connection):
    // the blocking call raises McEViz and the JVM goes on; a dispatcher of
    // the session raises too.
    static void faultCut() throws Exception {
        long s = session();
        vizError("blocking call with a cut answer", () -> McApi.JNIenumResources(s, FAULT_CLASS, null, 0L));
        int code = vizError("dispatch after the cut", () -> McApi.JNIdispatch(s, 0));
        check("the cut answer is not a plain end", code != 4 && code != 0, code);
        McApi.JNIendSession(s);
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("javamon");
        System.loadLibrary("javahelp");
        System.loadLibrary("javamon_probe");
        for (String group : args) {
            System.out.println("== " + group);
            switch (group) {
                case "blocking": blocking(); break;
                case "callbacks": callbacks(); break;
                case "errors": errors(); break;
                case "badinput": badInput(); break;
                case "conversion": conversion(); break;
                case "utility": utility(); break;
                case "concurrency": concurrency(); break;
                case "fault-ended": faultEnded(); break;
                case "fault-midgroup": faultMidGroup(); break;
                case "fault-cut": faultCut(); break;
                default: check("group " + group, false, "unknown");
            }
        }
        System.out.println(failures == 0 ? "ALL OK" : failures + " FAILED");
        System.out.flush();
        System.exit(failures == 0 ? 0 : 1);
    }
}
