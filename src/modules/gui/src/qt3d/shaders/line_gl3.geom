#version 330 core

layout(lines) in;
layout(triangle_strip, max_vertices = 6) out;

uniform mat4 viewportMatrix;
uniform float linewidth;

vec2 toViewport(vec4 p)
{
    return (viewportMatrix * (p / p.w)).xy;
}

void main()
{
    // The viewport width in pixels, whichever way the viewport matrix is laid out.
    float w = max(abs(toViewport(vec4(1.0, 0.0, 1.0, 1.0)).x - toViewport(vec4(-1.0, 0.0, 1.0, 1.0)).x),
                  abs(toViewport(vec4(0.0, 1.0, 1.0, 1.0)).x - toViewport(vec4(1.0, 0.0, 1.0, 1.0)).x));
    vec4 p0 = gl_in[0].gl_Position / gl_in[0].gl_Position.w;
    vec4 p2 = gl_in[1].gl_Position / gl_in[1].gl_Position.w;
    vec2 d = (p2 - p0).xy;
    vec4 n = vec4(normalize(vec2(-d.y, d.x)) * (linewidth / w), 0.0, 0.0);
    vec4 a = p0 - n;
    vec4 b = p0 + n;
    vec4 c = p2 - n;
    vec4 e = p2 + n;

    gl_Position = a;
    EmitVertex();
    gl_Position = b;
    EmitVertex();
    gl_Position = c;
    EmitVertex();
    EndPrimitive();

    gl_Position = b;
    EmitVertex();
    gl_Position = e;
    EmitVertex();
    gl_Position = c;
    EmitVertex();
    EndPrimitive();
}
