#version 330 core

in vec3 worldPosition;
in vec3 color;
flat in float index;

uniform vec3 overwriteColor;

out vec4 fragColor;

void main()
{
    if (index < 0.0)
        discard;
    vec2 c = 2.0 * gl_PointCoord - 1.0;
    if (dot(c, c) > 1.0)
        discard;
    vec3 rgb = color;
    if (overwriteColor.r != 0.0 || overwriteColor.g != 0.0 || overwriteColor.b != 0.0)
        rgb = overwriteColor;
    fragColor = vec4(rgb, 1.0);
}
