// The calls a point-cloud page's generated script makes (Potree.*, viewer,
// THREE.Vector3), answered by the octree loader of the bundled viewer and a
// plain three scene: the camera stands at a scan and looks around, the clouds
// load their nodes within a point budget as they come into view.
import * as THREE from 'three';
import * as core from 'potree-core';

const loader = new core.Potree();
loader.pointBudget = 3000000;

class Viewer {
    constructor(container, legend) {
        this.clouds = [];
        this.moveSpeed = 1;
        this.stations = 0;
        this.legend = legend;
        this.renderer = new THREE.WebGLRenderer({ antialias: false });
        this.renderer.setPixelRatio(window.devicePixelRatio);
        container.appendChild(this.renderer.domElement);
        this.camera = new THREE.PerspectiveCamera(60, 1, 0.05, 100000);
        // Project coordinates: z is up.
        this.camera.up.set(0, 0, 1);
        this.world = new THREE.Scene();
        const camera = this.camera;
        this.scene = {
            view: {
                position: camera.position,
                lookAt: (target) => camera.lookAt(target)
            },
            addPointCloud: (cloud) => this.addPointCloud(cloud)
        };
        this.resize();
        window.addEventListener('resize', () => this.resize());
        this.navigate(this.renderer.domElement);
        this.renderer.setAnimationLoop(() => this.render());
    }

    addPointCloud(cloud) {
        this.clouds.push(cloud);
        this.world.add(cloud);
        const item = document.createElement('li');
        item.textContent = cloud.name;
        this.legend.appendChild(item);
    }

    // Frames the visible clouds, looking at them from the side.
    fitToScreen() {
        const box = new THREE.Box3();
        for (const cloud of this.clouds)
            if (cloud.visible) {
                cloud.updateMatrixWorld(true);
                box.union(cloud.getBoundingBoxWorld());
            }
        if (box.isEmpty())
            return;
        const centre = box.getCenter(new THREE.Vector3());
        const radius = box.getSize(new THREE.Vector3()).length() / 2;
        const distance = radius / Math.sin(THREE.MathUtils.degToRad(this.camera.fov / 2));
        this.camera.position.copy(centre).add(new THREE.Vector3(0, -distance, radius / 2));
        this.camera.lookAt(centre);
    }

    setMoveSpeed(speed) {
        this.moveSpeed = speed;
    }

    resize() {
        const w = window.innerWidth, h = window.innerHeight;
        this.renderer.setSize(w, h);
        this.camera.aspect = w / Math.max(h, 1);
        this.camera.updateProjectionMatrix();
    }

    // Dragging turns the view; the wheel walks along it, or zooms where the
    // page stands the camera still (move speed 0).
    navigate(canvas) {
        let from = null;
        canvas.addEventListener('pointerdown', (e) => {
            from = { x: e.clientX, y: e.clientY };
            canvas.setPointerCapture(e.pointerId);
        });
        canvas.addEventListener('pointerup', () => { from = null; });
        canvas.addEventListener('pointermove', (e) => {
            if (!from)
                return;
            const scale = THREE.MathUtils.degToRad(this.camera.fov) / canvas.clientHeight;
            const dir = this.camera.getWorldDirection(new THREE.Vector3());
            const yaw = Math.atan2(dir.y, dir.x) + (e.clientX - from.x) * scale;
            const pitch = THREE.MathUtils.clamp(
                Math.asin(THREE.MathUtils.clamp(dir.z, -1, 1)) + (e.clientY - from.y) * scale,
                -1.5, 1.5);
            from = { x: e.clientX, y: e.clientY };
            const look = new THREE.Vector3(Math.cos(pitch) * Math.cos(yaw),
                                           Math.cos(pitch) * Math.sin(yaw), Math.sin(pitch));
            this.camera.lookAt(look.add(this.camera.position));
        });
        canvas.addEventListener('wheel', (e) => {
            e.preventDefault();
            const step = e.deltaY < 0 ? 1 : -1;
            if (this.moveSpeed > 0) {
                const dir = this.camera.getWorldDirection(new THREE.Vector3());
                this.camera.position.addScaledVector(dir, step * this.moveSpeed);
            } else {
                this.camera.fov = THREE.MathUtils.clamp(this.camera.fov - step * 5, 10, 100);
                this.camera.updateProjectionMatrix();
            }
        }, { passive: false });
    }

    render() {
        loader.updatePointClouds(this.clouds, this.camera, this.renderer);
        this.renderer.render(this.world, this.camera);
    }
}

export const viewer = new Viewer(document.getElementById('viewer'),
                                 document.getElementById('clouds'));

export const Potree = {
    PointColorType: core.PointColorType,
    PointSizeType: core.PointSizeType,
    PointShape: core.PointShape,

    setScanStations(n) {
        viewer.stations = n;
    },

    // path is relative to the page; done gets { pointcloud } once the
    // octree's description is read. A cloud that cannot be read is listed as
    // such and never reaches done.
    loadPointCloud(path, name, done) {
        const url = new URL(path, document.baseURI);
        const file = url.pathname.substring(url.pathname.lastIndexOf('/') + 1);
        const base = url.href.substring(0, url.href.lastIndexOf('/') + 1);
        loader.loadPointCloud(file, base).then((cloud) => {
            cloud.name = name;
            // The clouds hold sRGB colours and the canvas shows what the
            // shader writes: no conversion is wanted. Left to the library's
            // default (sRGB in, linear out), every colour and intensity goes
            // through its conversion curve, which takes each channel above
            // 0.08 to full and draws nearly every point white.
            cloud.material.outputColorEncoding = cloud.material.inputColorEncoding;
            done({ pointcloud: cloud });
        }, (error) => {
            console.warn('point cloud', path, 'not loaded:', error);
            const item = document.createElement('li');
            item.className = 'missing';
            item.textContent = name + ' (not loaded)';
            viewer.legend.appendChild(item);
        });
    }
};

export { THREE };
