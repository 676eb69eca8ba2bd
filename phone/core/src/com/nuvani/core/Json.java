package com.nuvani.core;

import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The little JSON the control channel needs: one flat object per line. Android ships org.json but
 * the plain JDK does not, so the core carries its own reader and writer.
 */
public final class Json {
    private Json() {}

    /** Parses one JSON object; members holding objects or arrays are skipped. Null when malformed. */
    public static Map<String, Object> parseObject(String text) {
        try {
            Reader r = new Reader(text);
            r.ws();
            Map<String, Object> m = r.object();
            r.ws();
            if (r.i != text.length()) return null;
            return m;
        } catch (IllegalArgumentException | IndexOutOfBoundsException e) {
            return null;
        }
    }

    private static final class Reader {
        final String s;
        int i;
        int depth;

        Reader(String s) { this.s = s; }

        void ws() {
            while (i < s.length() && " \t\r\n".indexOf(s.charAt(i)) >= 0) i++;
        }

        void expect(char c) {
            if (s.charAt(i) != c) throw new IllegalArgumentException("expected " + c);
            i++;
        }

        Map<String, Object> object() {
            if (++depth > 32) throw new IllegalArgumentException("too deep");
            Map<String, Object> m = new LinkedHashMap<>();
            expect('{');
            ws();
            if (s.charAt(i) == '}') { i++; depth--; return m; }
            while (true) {
                ws();
                String k = string();
                ws();
                expect(':');
                ws();
                m.put(k, value());
                ws();
                char c = s.charAt(i++);
                if (c == '}') break;
                if (c != ',') throw new IllegalArgumentException("expected , or }");
            }
            depth--;
            return m;
        }

        Object value() {
            char c = s.charAt(i);
            switch (c) {
                case '"': return string();
                case '{': object(); return NESTED;
                case '[': array(); return NESTED;
                case 't': word("true"); return Boolean.TRUE;
                case 'f': word("false"); return Boolean.FALSE;
                case 'n': word("null"); return null;
                default: return number();
            }
        }

        void array() {
            if (++depth > 32) throw new IllegalArgumentException("too deep");
            expect('[');
            ws();
            if (s.charAt(i) == ']') { i++; depth--; return; }
            while (true) {
                ws();
                value();
                ws();
                char c = s.charAt(i++);
                if (c == ']') break;
                if (c != ',') throw new IllegalArgumentException("expected , or ]");
            }
            depth--;
        }

        void word(String w) {
            if (!s.startsWith(w, i)) throw new IllegalArgumentException("bad literal");
            i += w.length();
        }

        Object number() {
            int st = i;
            if (s.charAt(i) == '-') i++;
            while (i < s.length() && "0123456789.eE+-".indexOf(s.charAt(i)) >= 0) i++;
            String t = s.substring(st, i);
            if (t.isEmpty() || t.equals("-")) throw new IllegalArgumentException("bad number");
            if (t.indexOf('.') < 0 && t.indexOf('e') < 0 && t.indexOf('E') < 0) {
                try {
                    return Long.parseLong(t);
                } catch (NumberFormatException e) {
                    // too large for a long: keep it as a double below
                }
            }
            try {
                return Double.parseDouble(t);
            } catch (NumberFormatException e) {
                throw new IllegalArgumentException("bad number");
            }
        }

        String string() {
            expect('"');
            StringBuilder b = new StringBuilder();
            while (true) {
                char c = s.charAt(i++);
                if (c == '"') return b.toString();
                if (c < 0x20) throw new IllegalArgumentException("control character in string");
                if (c != '\\') { b.append(c); continue; }
                char e = s.charAt(i++);
                switch (e) {
                    case '"': b.append('"'); break;
                    case '\\': b.append('\\'); break;
                    case '/': b.append('/'); break;
                    case 'b': b.append('\b'); break;
                    case 'f': b.append('\f'); break;
                    case 'n': b.append('\n'); break;
                    case 'r': b.append('\r'); break;
                    case 't': b.append('\t'); break;
                    case 'u':
                        b.append((char) Integer.parseInt(s.substring(i, i + 4), 16));
                        i += 4;
                        break;
                    default: throw new IllegalArgumentException("bad escape");
                }
            }
        }
    }

    /** Stands for a nested object or array, which no message of ours uses. */
    public static final Object NESTED = new Object();

    /** Builds one flat object, members in the order they are put. */
    public static final class Writer {
        private final StringBuilder b = new StringBuilder("{");

        private void key(String k) {
            if (b.length() > 1) b.append(',');
            quote(k);
            b.append(':');
        }

        public Writer put(String k, String v) { key(k); quote(v); return this; }
        public Writer put(String k, long v) { key(k); b.append(v); return this; }
        public Writer put(String k, boolean v) { key(k); b.append(v); return this; }
        public Writer put(String k, double v) {
            key(k);
            if (Double.isFinite(v)) b.append(v); else b.append(0);
            return this;
        }

        public String done() { return b.append('}').toString(); }

        private void quote(String s) {
            b.append('"');
            for (int i = 0; i < s.length(); i++) {
                char c = s.charAt(i);
                if (c == '"' || c == '\\') b.append('\\').append(c);
                else if (c < 0x20) b.append(String.format("\\u%04x", (int) c));
                else b.append(c);
            }
            b.append('"');
        }
    }
}
