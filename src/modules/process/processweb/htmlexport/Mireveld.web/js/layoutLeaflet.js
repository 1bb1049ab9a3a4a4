// The layout map: a tile pyramid in layout pixels, shown in layout metres,
// with one marker per scan that opens the scan's page beside the map.
???Mireveld_LeafLetLayout???
???Mireveld_PanoType???
var unitName = '???Mireveld_unit???';
var areaUnitName = '???Mireveld_2unit???';

// Metres of the layout onto pixels of the finest zoom level.
var finest = Math.pow(2, map_maxZoom);
var layoutCRS = L.extend({}, L.CRS.Simple, {
	transformation: new L.Transformation(1 / (map_resolutionX * finest), -map_TopX / (map_resolutionX * finest),
		-1 / (map_resolutionY * finest), map_TopY / (map_resolutionY * finest))
});
var map = L.map('map', { crs: layoutCRS, minZoom: 0, maxZoom: map_maxZoom + 2, zoomSnap: 0.25 });
var southWest = map.unproject([0, map_rows], map_maxZoom);
var northEast = map.unproject([map_cols, 0], map_maxZoom);
var layoutBounds = new L.LatLngBounds(southWest, northEast);
L.tileLayer(map_path + '/{z}/{x}/{y}.png', {
	maxNativeZoom: map_maxZoom, minZoom: 0, maxZoom: map_maxZoom + 2, tileSize: 256,
	bounds: layoutBounds, noWrap: true, attribution: map_name
}).addTo(map);
map.fitBounds(layoutBounds);

var markerColours = ['#2c7bb6', '#3a8cc0', '#4aa0c8', '#63b4c9', '#80c6c0', '#a0d6b4',
	'#c1e4a5', '#e0ef94', '#f6e784', '#fcc66d', '#f89a53', '#d7191c'];
for (var i = 1; i <= 12; ++i) {
	window['marker' + i] = L.divIcon({
		className: 'scanmarker',
		html: '<div style="background:' + markerColours[i - 1] + '"></div>',
		iconSize: [16, 16], iconAnchor: [8, 8]
	});
}

function OpenPano(id) {
	var page = panoType === 3 ? 'pointclouds/pointcloud_' + id + '.html' : 'pano_' + id + '.html';
	var target = window.parent && window.parent.frames['framepano'];
	if (target)
		target.location.href = page;
	else if (panoType !== 0)
		window.open(page, '_blank');
}

map.on('mousemove', function (e) {
	var c = document.getElementById('coords');
	if (c)
		c.textContent = map_coordPrefix + ': ' + e.latlng.lng.toFixed(3) + ', ' + e.latlng.lat.toFixed(3) + ' ' + unitName;
});

???Mireveld_LeafLetMarker???
var startPano = ???Mireveld_StartPano???;
