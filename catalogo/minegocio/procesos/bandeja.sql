SELECT c.id, c.nombre, c.canal, c.referencia, c.ultimo_mensaje,
       c.actualizado AS actualizado_ms,
       (SELECT COUNT(*) FROM minegocio_mensajes m WHERE m.id_contacto = c.id) AS mensajes
FROM minegocio_contactos c
ORDER BY c.actualizado DESC, c.id DESC
LIMIT 200;
