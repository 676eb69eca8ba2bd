package com.nuvani.core;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.util.Map;
import org.junit.jupiter.api.Test;

class JsonTest {
    @Test
    void readsFlatObjectsAndRefusesMalformedOnes() {
        Map<String, Object> m = Json.parseObject("{\"t\":\"ping\",\"id\":42,\"ver\":\"0.2.1\",\"x\":{\"y\":[1,2]},\"f\":1.5,\"b\":true,\"n\":null}");
        assertNotNull(m);
        assertEquals("ping", m.get("t"));
        assertEquals(42L, m.get("id"));
        assertEquals(1.5, m.get("f"));
        assertEquals(Boolean.TRUE, m.get("b"));
        assertEquals(Json.NESTED, m.get("x"));
        assertEquals("a\"b\n\u00e9", Json.parseObject("{\"s\":\"a\\\"b\\n\\u00e9\"}").get("s"));
        for (String bad : new String[] {"", "{", "{\"t\":}", "[1]", "{\"t\":\"x\"} trailing", "{\"t\" \"x\"}", "{\"t\":tru}",
                "{\"t\":\"x\",}", "{\"a\":" + "[".repeat(100) + "]".repeat(100) + "}"}) {
            assertNull(Json.parseObject(bad), bad);
        }
    }

    @Test
    void writesEscapedMembersInOrder() {
        String s = new Json.Writer().put("t", "status").put("carrier", "A \"B\"\n").put("battery", 15).put("charging", true)
                .put("tempC", 36.6).done();
        assertEquals("{\"t\":\"status\",\"carrier\":\"A \\\"B\\\"\\u000a\",\"battery\":15,\"charging\":true,\"tempC\":36.6}", s);
        assertEquals("A \"B\"\n", Json.parseObject(s).get("carrier"));
    }
}
