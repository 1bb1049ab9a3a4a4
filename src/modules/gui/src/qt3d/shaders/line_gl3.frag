#version 330 core

uniform vec3 overwriteColor;

out vec4 fragColor;

void main()
{
    fragColor = vec4(overwriteColor, 1.0);
}
