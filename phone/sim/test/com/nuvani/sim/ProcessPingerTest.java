package com.nuvani.sim;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.InetAddress;
import org.junit.jupiter.api.Test;

/**
 * The simulator's echo requests through the system's ping, on this machine's own network. The
 * delay and loss of a far host are checked through the whole engine, in its network world.
 */
class ProcessPingerTest {
    @Test
    void answeredByAHostThatIsThereAndNotByOneThatIsNot() throws Exception {
        ProcessPinger p = new ProcessPinger();
        assertTrue(p.echo(InetAddress.getLoopbackAddress(), new byte[56], 2000), "127.0.0.1 answers");
        // Which far hosts answer depends on the machine's network (some sandboxes answer every
        // echo themselves), so the unanswered case is one ping refuses to send at all.
        assertFalse(p.echo(InetAddress.getByName("255.255.255.255"), new byte[56], 1000), "broadcast");
        assertFalse(p.echo(InetAddress.getLoopbackAddress(), new byte[ProcessPinger.MAX_PAYLOAD + 1], 1000),
                "larger than one datagram");
    }
}
