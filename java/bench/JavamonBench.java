import com.zyb.telk.rmcjni.*;
import com.zyb.telk.util.*;

/**
 * The Java side of the bindings' benchmark: blocking enumerate and query
 * round trips a second, a bare native call's cost, and callbacks delivered
 * a second.  Prints "name value" lines for the C program to compare.
 */
public class JavamonBench {
    static double seconds = 2.0;

    interface Op { void run() throws Exception; }

    static double rate(Op op) throws Exception {
        long n = 0, start = System.nanoTime(), end = start + (long) (seconds * 1e9);
        while (System.nanoTime() < end) {
            op.run();
            n++;
        }
        return n / ((System.nanoTime() - start) / 1e9);
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("javamon");
        if (args.length > 0) seconds = Double.parseDouble(args[0]);
        long s = McApi.JNIstartSession(null, 0, 1);
        McCArrayHolder e = McApi.JNIenumResources(s, "Zyb.Sample", null, 0L);
        int[] h = McApi.JNIgetEnumResourcesRsp(e.pointer, 0).handles[0].getData();
        McApi.JNIfreeResponse(e.pointer);
        String[] names = {"Name"};
        System.out.flush();
        System.out.printf("enumerate %.1f%n", rate(() -> {
            McCArrayHolder x = McApi.JNIenumResources(s, "Zyb.Sample", null, 0L);
            McApi.JNIgetEnumResourcesRsp(x.pointer, 0);
            McApi.JNIfreeResponse(x.pointer);
        }));
        System.out.printf("query %.1f%n", rate(() -> McApi.JNIqueryPHandle(s, h, names, 0L)));
        final int calls = 2_000_000;
        long t0 = System.nanoTime();
        for (int i = 0; i < calls; i++) McApi.JNIresetDebug();
        System.out.printf("bare_ns %.1f%n", (System.nanoTime() - t0) / (double) calls);
        // Callbacks: groups of 200 queries, each delivered to JNIQueryCB.
        final int per = 200;
        long delivered = 0, start = System.nanoTime(), end = start + (long) (seconds * 1e9);
        while (System.nanoTime() < end) {
            long g = McApi.JNIstartCommandGroup(s, 0);
            for (int i = 0; i < per; i++) McApi.JNIqueryPHandle(g, h, names, i + 1);
            McApi.JNIsendCommandGroup(g, 1);
            // Until the group's completion: the count of items a dispatch
            // delivers is the client library's.
            boolean complete = false;
            while (!complete) {
                McApi.JNIdispatch(s, 0);
                for (McCallback.Call c : McCallback.take()) {
                    if (c.method.equals("JNICompleteCB")) complete = true;
                    else delivered++;
                }
            }
        }
        System.out.printf("callbacks %.1f%n", delivered / ((System.nanoTime() - start) / 1e9));
        McApi.JNIendSession(s);
    }
}
