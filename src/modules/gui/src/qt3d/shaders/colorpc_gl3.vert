#version 330 core

in vec3 vertexPosition;
in vec3 vertexColor;
in float vertexIndex;

out vec3 worldPosition;
out vec3 color;
flat out float index;

uniform mat4 modelMatrix;
uniform mat4 modelViewProjection;
uniform float minZ;
uniform float maxZ;
uniform float pointSize;
uniform float minDist;
uniform float maxDist;
uniform float blockSize;

void main()
{
    vec4 world = modelMatrix * vec4(vertexPosition, 1.0);
    worldPosition = world.xyz;
    color = vertexColor;
    index = vertexIndex;
    gl_Position = modelViewProjection * vec4(vertexPosition, 1.0);
    gl_PointSize = pointSize;
    if (world.z < minZ || world.z > maxZ)
        index = -1.0;
    if (pointSize < 1.0) {
        // Near points stay fine, far ones grow so a thinned level still looks closed.
        float d = gl_Position.z;
        float s = 1.0 + 3.0 * (d - 5.0) / 70.0;
        if (d > 75.0)
            s = 4.0;
        gl_PointSize = s;
    }
}
